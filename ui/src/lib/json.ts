// JSON helpers shared by several screens.

/** The parsed value, or undefined for an empty, absent or unparsable text. */
export function safeJsonParse(text: string | null | undefined): unknown {
  if (text === null || text === undefined || text === '') return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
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

/** JSON text re-indented by two spaces; any other text unchanged. */
export function prettyJsonText(text: string): string {
  if (!looksLikeJson(text)) return text;
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

const CLEAN_MAX_DEPTH = 20;

function cleanValue(value: unknown, depth: number): unknown {
  if (depth > CLEAN_MAX_DEPTH) return value;
  if (typeof value === 'string') {
    if (!looksLikeJson(value)) return value;
    try {
      return cleanValue(JSON.parse(value), depth + 1);
    } catch {
      return value;
    }
  }
  if (Array.isArray(value)) return value.map((item) => cleanValue(item, depth + 1));
  if (typeof value === 'object' && value !== null) {
    const out: Record<string, unknown> = {};
    for (const [key, member] of Object.entries(value)) out[key] = cleanValue(member, depth + 1);
    return out;
  }
  return value;
}

/**
 * A body with every string that itself holds JSON replaced by its parsed value (recursively, down
 * to a depth of 20), indented by two spaces; undefined when the body does not parse.
 */
export function cleanJsonBody(body: string): string | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return undefined;
  }
  return JSON.stringify(cleanValue(parsed, 0), null, 2);
}
