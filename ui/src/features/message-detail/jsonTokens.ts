// A small tokenizer for colouring JSON text in the inspector's code views. It never fails: what is
// not JSON comes out as plain text tokens, so any text can be shown, and joining the tokens gives
// back the text exactly.

export type JsonTokenKind = 'key' | 'string' | 'number' | 'boolean' | 'null' | 'punctuation' | 'space' | 'text';

export interface JsonToken {
  kind: JsonTokenKind;
  text: string;
}

// Sticky patterns, tried in order at the current position. A string runs to its closing quote, or
// to the end of the line when it has none.
const PATTERNS: readonly [Exclude<JsonTokenKind, 'key'>, RegExp][] = [
  ['space', /[ \t\r\n]+/y],
  ['string', /"(?:[^"\\\n]|\\.)*"?/y],
  ['number', /-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?(?![\w.])/y],
  ['boolean', /(?:true|false)(?!\w)/y],
  ['null', /null(?!\w)/y],
  ['punctuation', /[{}[\]:,]/y],
  ['text', /[^ \t\r\n{}[\]:,"]+/y],
];

export function tokenizeJson(text: string): JsonToken[] {
  const tokens: JsonToken[] = [];
  let position = 0;
  while (position < text.length) {
    for (const [kind, pattern] of PATTERNS) {
      pattern.lastIndex = position;
      const match = pattern.exec(text);
      if (!match) continue;
      tokens.push({ kind, text: match[0] });
      position = pattern.lastIndex;
      break;
    }
  }
  // A string followed by a colon names a property.
  let next: JsonToken | undefined;
  for (let i = tokens.length - 1; i >= 0; i -= 1) {
    const token = tokens[i] as JsonToken;
    if (token.kind === 'string' && next?.kind === 'punctuation' && next.text === ':') token.kind = 'key';
    if (token.kind !== 'space') next = token;
  }
  return tokens;
}

/** The tokens of each line of the text; line breaks themselves are left out. */
export function tokenizeJsonLines(text: string): JsonToken[][] {
  const lines: JsonToken[][] = [[]];
  for (const token of tokenizeJson(text)) {
    const segments = token.text.split('\n');
    segments.forEach((segment, index) => {
      if (index > 0) lines.push([]);
      if (segment !== '') (lines[lines.length - 1] as JsonToken[]).push({ kind: token.kind, text: segment });
    });
  }
  return lines;
}
