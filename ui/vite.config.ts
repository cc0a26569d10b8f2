/// <reference types="vitest/config" />
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

// Modes: "production" (the page embedded in the binary), "development" (`npm run dev`) and
// "browsertest" (the page built for the browser tests). Only the last two carry the mock bridge;
// in production the flag is a literal false and the mock module is dropped from the bundle.
export default defineConfig(({ mode }) => ({
  base: './',
  plugins: [tailwindcss()],
  define: {
    __OMBREL_MOCK__: JSON.stringify(mode !== 'production'),
  },
  esbuild: {
    jsx: 'automatic',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The shell's content security policy admits no inline script; keep everything in files.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      onwarn(warning, warn) {
        // Libraries mark their modules "use client" for server rendering; meaningless here.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'tests/**/*.test.ts'],
    setupFiles: ['./src/test/setup.ts'],
    testTimeout: 20_000,
    hookTimeout: 90_000,
  },
}));
