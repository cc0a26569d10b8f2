// A small tokenizer for colouring JSON text in the inspector's code views. It never fails: what is
// not JSON comes out as plain text tokens, so any text can be shown, and joining the tokens gives
// back the text exactly.

export type JsonTokenKind = 'key' | 'string' | 'number' | 'boolean' | 'null' | 'punctuation' | 'space' | 'text';

export interface JsonToken {
  kind: JsonTokenKind;
  text: string;
}

// Sticky patterns, tried in order at the current position; a string is read by `stringEnd` instead.
const PATTERNS: readonly [Exclude<JsonTokenKind, 'key'>, RegExp | 'string'][] = [
  ['space', /[ \t\r\n]+/y],
  ['string', 'string'],
  ['number', /-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?(?![\w.])/y],
  ['boolean', /(?:true|false)(?!\w)/y],
  ['null', /null(?!\w)/y],
  ['punctuation', /[{}[\]:,]/y],
  ['text', /[^ \t\r\n{}[\]:,"]+/y],
];

/**
 * The end (exclusive) of the string starting at `start`, or -1 when no string starts there. A
 * string runs to its closing quote, or to the end of the line when it has none; a backslash takes
 * the next character with it unless that is a line break. Read character by character, so a string
 * of megabytes costs no more than its length.
 */
function stringEnd(text: string, start: number): number {
  if (text.charCodeAt(start) !== 0x22) return -1;
  let i = start + 1;
  while (i < text.length) {
    const code = text.charCodeAt(i);
    if (code === 0x22) return i + 1;
    if (code === 0x0a) return i;
    if (code === 0x5c && i + 1 < text.length && text.charCodeAt(i + 1) !== 0x0a) i += 2;
    else i += 1;
  }
  return text.length;
}

export function tokenizeJson(text: string): JsonToken[] {
  const tokens: JsonToken[] = [];
  let position = 0;
  while (position < text.length) {
    for (const [kind, pattern] of PATTERNS) {
      let end: number;
      if (pattern === 'string') {
        end = stringEnd(text, position);
      } else {
        pattern.lastIndex = position;
        end = pattern.test(text) ? pattern.lastIndex : -1;
      }
      if (end < 0) continue;
      tokens.push({ kind, text: text.slice(position, end) });
      position = end;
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
