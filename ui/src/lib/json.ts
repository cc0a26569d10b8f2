// JSON helpers shared by several screens.
//
// Message bodies are shown and copied as their sender wrote them, so nothing here sends a
// document through JSON.parse and JSON.stringify: that would turn 12345678901234567890 into
// 12345678901234567000, 1.10 into 1.1 and 1e400 into null. Instead one tokenizer reads the text
// (accepting exactly what JSON.parse accepts) and the writers copy each number and string token
// as it stands, changing only the whitespace between tokens. Objects built from a document have
// no prototype, so a "__proto__" member is an ordinary key and a lookup of "constructor" or
// "toString" finds only what the document holds.

// The object test is the bridge's, which reads the shell's replies with it.
export { isJsonObject } from '../bridge/transport';

/**
 * Nesting deeper than this is treated as text that does not parse: re-indenting a document
 * grows with its depth times its length, and nothing legitimate nests this far.
 */
export const JSON_NESTING_LIMIT = 128;

// A token is its own source text; its first character tells its kind: one of `{}[]:,`, `"` for a
// string, `t`/`f`/`n` for a literal, anything else (a digit or `-`) for a number.
type Tokens = string[];

// What the tokenizer may meet next.
const Expect = {
  Value: 0,
  ValueOrArrayEnd: 1,
  KeyOrObjectEnd: 2,
  Key: 3,
  Colon: 4,
  CommaOrEnd: 5,
  Nothing: 6,
} as const;
type Expect = (typeof Expect)[keyof typeof Expect];

const NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const LITERALS = ['true', 'false', 'null'] as const;
// The characters that may follow a backslash, besides `u`: " \ / b f n r t.
const SHORT_ESCAPES = new Set([0x22, 0x5c, 0x2f, 0x62, 0x66, 0x6e, 0x72, 0x74]);

function isWhitespace(code: number): boolean {
  return code === 0x20 || code === 0x0a || code === 0x0d || code === 0x09;
}

function isHexDigit(code: number): boolean {
  return (code >= 0x30 && code <= 0x39) || (code >= 0x41 && code <= 0x46) || (code >= 0x61 && code <= 0x66);
}

/** The end (exclusive) of the string token starting at `start` (a quote), or -1 when malformed. */
function stringEnd(text: string, start: number): number {
  let i = start + 1;
  while (i < text.length) {
    const code = text.charCodeAt(i);
    if (code === 0x22) return i + 1;
    if (code < 0x20) return -1;
    if (code !== 0x5c) {
      i += 1;
      continue;
    }
    const escaped = text.charCodeAt(i + 1);
    if (escaped === 0x75) {
      for (let k = 2; k < 6; k += 1) if (!isHexDigit(text.charCodeAt(i + k))) return -1;
      i += 6;
    } else if (SHORT_ESCAPES.has(escaped)) {
      i += 2;
    } else {
      return -1;
    }
  }
  return -1;
}

/** The tokens of one JSON document, or undefined when the text is not one (or nests too deep). */
function tokenize(text: string): Tokens | undefined {
  const tokens: Tokens = [];
  // Open containers, innermost last: true for an object, false for an array.
  const open: boolean[] = [];
  let expect: Expect = Expect.Value;
  let i = 0;

  for (;;) {
    while (i < text.length && isWhitespace(text.charCodeAt(i))) i += 1;
    if (i >= text.length) return expect === Expect.Nothing ? tokens : undefined;
    const char = text.charAt(i);
    let end = -1;

    switch (expect) {
      case Expect.Nothing:
        return undefined;

      case Expect.Colon:
        if (char !== ':') return undefined;
        tokens.push(char);
        i += 1;
        expect = Expect.Value;
        continue;

      case Expect.CommaOrEnd:
        if (char === ',') {
          tokens.push(char);
          i += 1;
          expect = open[open.length - 1] ? Expect.Key : Expect.Value;
          continue;
        }
        if (char !== (open[open.length - 1] ? '}' : ']')) return undefined;
        break;

      case Expect.KeyOrObjectEnd:
      case Expect.Key:
        if (char === '}' && expect === Expect.KeyOrObjectEnd) break;
        if (char !== '"') return undefined;
        end = stringEnd(text, i);
        if (end < 0) return undefined;
        tokens.push(text.slice(i, end));
        i = end;
        expect = Expect.Colon;
        continue;

      case Expect.ValueOrArrayEnd:
      case Expect.Value:
        if (char === ']' && expect === Expect.ValueOrArrayEnd) break;
        if (char === '{' || char === '[') {
          if (open.length >= JSON_NESTING_LIMIT) return undefined;
          open.push(char === '{');
          tokens.push(char);
          i += 1;
          expect = char === '{' ? Expect.KeyOrObjectEnd : Expect.ValueOrArrayEnd;
          continue;
        }
        if (char === '"') {
          end = stringEnd(text, i);
        } else if (char === '-' || (char >= '0' && char <= '9')) {
          NUMBER.lastIndex = i;
          if (NUMBER.test(text)) end = NUMBER.lastIndex;
        } else {
          const literal = LITERALS.find((word) => text.startsWith(word, i));
          if (literal !== undefined) end = i + literal.length;
        }
        if (end < 0) return undefined;
        tokens.push(text.slice(i, end));
        i = end;
        expect = open.length === 0 ? Expect.Nothing : Expect.CommaOrEnd;
        continue;
    }

    // The end of the innermost container.
    open.pop();
    tokens.push(char);
    i += 1;
    expect = open.length === 0 ? Expect.Nothing : Expect.CommaOrEnd;
  }
}

/** The tokens written out with two spaces per level, as JSON.stringify(value, null, 2) lays out. */
function writeTokens(tokens: Tokens): string {
  const indents = ['\n'];
  const newline = (level: number): string => {
    while (indents.length <= level) indents.push(`${indents[indents.length - 1]}  `);
    return indents[level] as string;
  };
  let out = '';
  let level = 0;
  for (let i = 0; i < tokens.length; i += 1) {
    const token = tokens[i] as string;
    if (token.length !== 1) {
      out += token;
      continue;
    }
    switch (token) {
      case '{':
      case '[': {
        const next = tokens[i + 1];
        if (next === '}' || next === ']') {
          out += token + next;
          i += 1;
        } else {
          level += 1;
          out += token + newline(level);
        }
        break;
      }
      case '}':
      case ']':
        level -= 1;
        out += newline(level) + token;
        break;
      case ',':
        out += `,${newline(level)}`;
        break;
      case ':':
        out += ': ';
        break;
      default:
        out += token;
    }
  }
  return out;
}

function isKey(tokens: Tokens, index: number): boolean {
  return tokens[index + 1] === ':';
}

function stringValue(token: string): string {
  return token.includes('\\') ? (JSON.parse(token) as string) : token.slice(1, -1);
}

function scalarValue(token: string): unknown {
  switch (token.charAt(0)) {
    case '"':
      return stringValue(token);
    case 't':
      return true;
    case 'f':
      return false;
    case 'n':
      return null;
    default:
      return Number(token);
  }
}

/** The value of valid tokens, built without recursion; objects have no prototype. */
function buildValue(tokens: Tokens): unknown {
  type Frame = { container: unknown[] | Record<string, unknown>; key: string };
  const frames: Frame[] = [];
  let result: unknown;
  const attach = (value: unknown) => {
    const frame = frames[frames.length - 1];
    if (frame === undefined) result = value;
    else if (Array.isArray(frame.container)) frame.container.push(value);
    else frame.container[frame.key] = value;
  };
  for (let i = 0; i < tokens.length; i += 1) {
    const token = tokens[i] as string;
    if (token === ':' || token === ',') continue;
    if (token === '}' || token === ']') {
      frames.pop();
    } else if (token === '{' || token === '[') {
      const container = token === '[' ? [] : (Object.create(null) as Record<string, unknown>);
      attach(container);
      frames.push({ container, key: '' });
    } else if (isKey(tokens, i)) {
      (frames[frames.length - 1] as Frame).key = stringValue(token);
    } else {
      attach(scalarValue(token));
    }
  }
  return result;
}

/**
 * The parsed value, or undefined for an empty, absent or unparsable text. Objects in it have no
 * prototype; numbers are JavaScript numbers (show number text with the other helpers instead).
 */
export function safeJsonParse(text: string | null | undefined): unknown {
  if (text === null || text === undefined || text === '') return undefined;
  const tokens = tokenize(text);
  return tokens === undefined ? undefined : buildValue(tokens);
}


/** A list stays a list, an absent value becomes an empty list, anything else a list of one. */
export function asList<T>(value: T | T[] | null | undefined): T[] {
  if (Array.isArray(value)) return value;
  if (value === null || value === undefined) return [];
  return [value];
}

export function looksLikeJson(text: string): boolean {
  const trimmed = text.trim();
  if (trimmed === '') return false;
  return (trimmed.startsWith('{') && trimmed.endsWith('}')) || (trimmed.startsWith('[') && trimmed.endsWith(']'));
}

/**
 * JSON text re-indented by two spaces, every number and string written as it stands in the text;
 * any other text unchanged.
 */
export function prettyJsonText(text: string): string {
  if (!looksLikeJson(text)) return text;
  const tokens = tokenize(text);
  return tokens === undefined ? text : writeTokens(tokens);
}

const CLEAN_MAX_DEPTH = 20;

/**
 * Appends the tokens to `out`, replacing every string value at a depth up to CLEAN_MAX_DEPTH that
 * itself holds a JSON document with that document's (cleaned) tokens. `depth` is the depth of the
 * tokens' top-level value.
 */
function cleanTokens(tokens: Tokens, depth: number, out: Tokens): void {
  let openContainers = 0;
  for (let i = 0; i < tokens.length; i += 1) {
    const token = tokens[i] as string;
    if (token === '{' || token === '[') openContainers += 1;
    else if (token === '}' || token === ']') openContainers -= 1;
    const valueDepth = depth + openContainers;
    if (token.charAt(0) === '"' && valueDepth <= CLEAN_MAX_DEPTH && !isKey(tokens, i)) {
      const inner = stringValue(token);
      const innerTokens = looksLikeJson(inner) ? tokenize(inner) : undefined;
      if (innerTokens !== undefined) {
        cleanTokens(innerTokens, valueDepth + 1, out);
        continue;
      }
    }
    out.push(token);
  }
}

/**
 * A body with every string that itself holds JSON replaced by that JSON (recursively, down to a
 * depth of 20), indented by two spaces, numbers and strings written as they stand; undefined when
 * the body does not parse.
 */
export function cleanJsonBody(body: string): string | undefined {
  const tokens = tokenize(body);
  if (tokens === undefined) return undefined;
  const cleaned: Tokens = [];
  cleanTokens(tokens, 0, cleaned);
  return writeTokens(cleaned);
}
