import type { JsonTokenKind } from './jsonTokens';

/** The colours of the JSON tokens in the code views: the theme's syntax colours. */
export const TOKEN_CLASSES: Record<JsonTokenKind, string | undefined> = {
  key: 'text-syntax-key',
  null: 'text-syntax-key',
  string: 'text-syntax-string',
  number: 'text-syntax-number',
  boolean: 'text-syntax-boolean',
  punctuation: 'text-syntax-punctuation',
  space: undefined,
  text: undefined,
};
