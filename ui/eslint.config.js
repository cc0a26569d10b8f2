// Lint of the page: TypeScript's recommended rules, the rules of hooks, and the layers the
// folders form. From the bottom: bridge (the shell's calls, events and records), lib (helpers),
// hooks and components (app-wide), features (one folder per screen or step of the workflow), app (which
// puts the features together). A folder imports only the ones below it; a feature reaches
// another feature only through that feature's index.ts, never its inner files. The tests' shared
// set-up and fixtures live in src/test, which any test may use.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

const layers = (message, ...regexes) => ({
  'no-restricted-imports': ['error', { patterns: regexes.map((regex) => ({ regex, message })) }],
});

export default tseslint.config(
  { ignores: ['dist', 'test-results', 'node_modules'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: { ...globals.browser } },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['vite.config.ts', 'eslint.config.js', 'tests/**/*.ts'],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    files: ['src/bridge/**'],
    rules: layers('The bridge is the lowest layer: it imports no other folder of the page.', '^\\.\\./(lib|hooks|components|features|app)(/|$)'),
  },
  {
    files: ['src/lib/**'],
    rules: layers('lib imports only the bridge.', '^\\.\\./(hooks|components|features|app)(/|$)'),
  },
  {
    files: ['src/hooks/**'],
    ignores: ['**/*.test.{ts,tsx}'],
    rules: layers('App-wide hooks import no feature and no component.', '^\\.\\./(components|features|app)(/|$)'),
  },
  {
    files: ['src/components/**'],
    rules: layers('Components import no feature.', '^(\\.\\./)+(features|app)(/|$)'),
  },
  {
    files: ['src/features/**'],
    rules: layers(
      'A feature reaches another feature through its index.ts only, and never the app.',
      '^\\.\\./[^./][^/]*/',
      '^\\.\\./\\.\\./app(/|$)',
    ),
  },
);
