// Where one character of a text ends and the next begins, by bounded rules: the rules of every view
// that draws outside text (the message list's cells, facet and attribute values, the detail panes,
// the large text view), so that none hands the page's layout a character it cannot lay out in
// bounded time.
//
// A character here is what the large view's own moves step over (a cluster: a pair of UTF-16
// surrogates, a base letter with its combining marks, an emoji joined with U+200D, a flag's two
// letters). The page lays out a cluster at a cost that grows with the square of its length: a
// letter with 60,000 combining marks in one text node holds the page for many seconds. A cluster
// longer than a bound is cut into pieces by the rules below, and each view draws each piece as a
// text node of its own (BoundedText); the text stays whole under them, so a selection or a copy
// of it is exact.
import { findClusterBreak } from '@codemirror/state';

// The view's own rules of where one character ends and the next begins: those of the editor's
// steps (a pair of surrogates, a letter with its combining marks, emoji joined with U+200D or by a
// skin tone, a flag's two letters), with a flag written with tag characters (a black flag, then
// U+E0020 to U+E007E, then U+E007F) held together as one character and a CR LF as one, and as the
// browser's own rules have them, a Hangul syllable written in jamo (leading, vowel and trailing
// letters) and an Indic conjunct (consonants joined by a virama, in the scripts that join them).
// Each rule looks at the two code points around a position, and a few at a bounded reach before
// it: a conjunct's consonant at the marks before it, back to the consonant they follow (no further
// than LONG_CLUSTER units); a flag's letters at the letters before them, pairing off from the first
// of their run, or where the run began more than FLAG_LETTERS letters back, from the line's cut
// points (a letter at a multiple of 4 units, or just after, begins a flag), the count of letters
// kept from one step to the next within a run (flagLettersBefore). So a step costs what
// the characters it passes cost, never the length of the whole cluster or run. A cluster longer than a bound (a letter with tens of thousands of combining marks) is
// taken in pieces, cut at every CUT_EVERY-th unit of the line that lies more than HALF_WINDOW units
// from both of the cluster's ends; so whether a position is a break depends on the text within a
// bounded reach of it alone, and a step over such a piece costs that reach, whichever way it goes.

/** A cluster shorter than twice this is never cut. */
const HALF_WINDOW = 512;

/** Where a long cluster is cut: at the multiples of this in the line (after a pair of surrogates cut). */
const CUT_EVERY = 512;

/** Clusters at least this long are drawn by a widget of their own (shorter ones are never cut). */
export const LONG_CLUSTER = 2 * HALF_WINDOW;

/** How many of a run's flag letters pair off from its first (an even number). */
const FLAG_LETTERS = 512;

const ZWJ = 0x200d;
const CR = 0x0d;
const LF = 0x0a;

const isHighSurrogate = (code: number) => code >= 0xd800 && code < 0xdc00;
const isLowSurrogate = (code: number) => code >= 0xdc00 && code < 0xe000;
export const isRegionalIndicator = (code: number) => code >= 0x1f1e6 && code <= 0x1f1ff;
const isTag = (code: number) => code >= 0xe0020 && code <= 0xe007f;
const inRanges = (code: number, ranges: readonly number[]) => {
  for (let n = 0; n < ranges.length; n += 2) if (code >= ranges[n]! && code <= ranges[n + 1]!) return true;
  return false;
};

/** The kind of Hangul letter `code` is: a leading, vowel or trailing jamo, or a written syllable. */
function hangul(code: number): 'L' | 'V' | 'T' | 'LV' | 'LVT' | null {
  if (inRanges(code, [0x1100, 0x115f, 0xa960, 0xa97c])) return 'L';
  if (inRanges(code, [0x1160, 0x11a7, 0xd7b0, 0xd7c6])) return 'V';
  if (inRanges(code, [0x11a8, 0x11ff, 0xd7cb, 0xd7fb])) return 'T';
  if (code >= 0xac00 && code <= 0xd7a3) return (code - 0xac00) % 28 === 0 ? 'LV' : 'LVT';
  return null;
}

/** Whether the Hangul letters `before` and `after` belong to one syllable. */
function joinsSyllable(before: number, after: number): boolean {
  const first = hangul(before);
  const second = hangul(after);
  if (!first || !second) return false;
  if (first === 'L') return second !== 'T';
  if (first === 'V' || first === 'LV') return second === 'V' || second === 'T';
  return second === 'T';
}

// The consonants and viramas of the scripts whose consonants a virama joins into one conjunct.
const CONJUNCT_CONSONANTS = [
  0x915, 0x939, 0x958, 0x95f, 0x978, 0x97f, 0x995, 0x9a8, 0x9aa, 0x9b0, 0x9b2, 0x9b2, 0x9b6, 0x9b9, 0x9dc, 0x9dd, 0x9df, 0x9df,
  0x9f0, 0x9f1, 0xa95, 0xaa8, 0xaaa, 0xab0, 0xab2, 0xab3, 0xab5, 0xab9, 0xaf9, 0xaf9, 0xb15, 0xb28, 0xb2a, 0xb30, 0xb32, 0xb33,
  0xb35, 0xb39, 0xb5c, 0xb5d, 0xb5f, 0xb5f, 0xb71, 0xb71, 0xc15, 0xc28, 0xc2a, 0xc39, 0xc58, 0xc5a, 0xd15, 0xd3a, 0x1000, 0x102a,
  0x103f, 0x103f, 0x1050, 0x1055, 0x105a, 0x105d, 0x1061, 0x1061, 0x1065, 0x1066, 0x106e, 0x1070, 0x1075, 0x1081, 0x108e, 0x108e,
  0x1780, 0x17b3, 0x1a20, 0x1a54, 0x1b0b, 0x1b0c, 0x1b13, 0x1b33, 0x1b45, 0x1b4c, 0x1b83, 0x1ba0, 0x1bae, 0x1baf, 0x1bbb, 0x1bbd,
  0xa989, 0xa98b, 0xa98f, 0xa9b2, 0xa9e0, 0xa9e4, 0xa9e7, 0xa9ef, 0xa9fa, 0xa9fe, 0xaa60, 0xaa6f, 0xaa71, 0xaa73, 0xaa7a, 0xaa7a,
  0xaa7e, 0xaa7f, 0xaae0, 0xaaea, 0xabc0, 0xabda, 0x10a00, 0x10a00, 0x10a10, 0x10a13, 0x10a15, 0x10a17, 0x10a19, 0x10a35,
  0x11103, 0x11126, 0x11144, 0x11144, 0x11147, 0x11147, 0x11380, 0x11389, 0x1138b, 0x1138b, 0x1138e, 0x1138e, 0x11390, 0x113b5,
  0x11900, 0x11906, 0x11909, 0x11909, 0x1190c, 0x11913, 0x11915, 0x11916, 0x11918, 0x1192f, 0x11a00, 0x11a00, 0x11a0b, 0x11a32,
  0x11a50, 0x11a50, 0x11a5c, 0x11a83, 0x11f04, 0x11f10, 0x11f12, 0x11f33,
];
const VIRAMAS = new Set([
  0x94d, 0x9cd, 0xacd, 0xb4d, 0xc4d, 0xd4d, 0x1039, 0x17d2, 0x1a60, 0x1b44, 0x1bab, 0xa9c0, 0xaaf6, 0x10a3f, 0x11133, 0x113d0,
  0x1193e, 0x11a47, 0x11a99, 0x11f42,
]);
const ZWNJ = 0x200c;
const SPACING_MARK = /\p{Mc}/u;

/** Whether `index` falls between the two halves of a pair of surrogates. */
function splitsPair(text: string, index: number): boolean {
  return index > 0 && index < text.length && isLowSurrogate(text.charCodeAt(index)) && isHighSurrogate(text.charCodeAt(index - 1));
}

/** The code point that ends at `index`. */
function codePointBefore(text: string, index: number): number {
  return text.codePointAt(splitsPair(text, index - 1) ? index - 2 : index - 1)!;
}

/** Code points that extend the character before them, as the editor's steps know them. */
const extending = new Map<number, boolean>();

function extendsCharacter(code: number): boolean {
  let known = extending.get(code);
  if (known === undefined) {
    known = findClusterBreak(`a${String.fromCodePoint(code)}`, 0) > 1;
    extending.set(code, known);
  }
  return known;
}

/**
 * Whether the rules join the code points on either side of `index` into one character; `letters`,
 * when known, is how many of a flag's letters run up to `index`.
 */
export function joinedAt(text: string, index: number, letters?: number): boolean {
  if (index <= 0 || index >= text.length) return false;
  if (splitsPair(text, index)) return true;
  const before = codePointBefore(text, index);
  const after = text.codePointAt(index)!;
  if (before === CR) return after === LF;
  if (before === LF || after === CR || after === LF) return false;
  if (before === ZWJ || after === ZWJ || isTag(after) || extendsCharacter(after) || joinsSyllable(before, after)) return true;
  if (after >= 0x915 && inRanges(after, CONJUNCT_CONSONANTS)) return followsVirama(text, index);
  if (!isRegionalIndicator(before) || !isRegionalIndicator(after)) return false;
  // A flag's letters pair off from the first of a run of them, or in a long run from the cut points.
  const count = letters ?? flagLettersBefore(text, index);
  return count <= FLAG_LETTERS ? count % 2 === 1 : index % 4 >= 2;
}

/**
 * The stretch of a run of flag letters last looked at: letters at start, start + 2, ... up to end,
 * and whether start is the run's first letter. Steps through a run ask at each flag how many
 * letters come before it; each answer from this stretch costs nothing, and the stretch grows by
 * the letters a step passes, so a walk over a run of tens of thousands of flags reads each letter
 * a bounded number of times rather than FLAG_LETTERS of them at every flag.
 */
let flagRun: { text: string; start: number; end: number; first: boolean } | null = null;

const letterAt = (text: string, at: number) => at >= 0 && at + 2 <= text.length && isRegionalIndicator(text.codePointAt(at)!);

/**
 * How many flag letters run up to `index` (at which one ends), counted back no further than
 * FLAG_LETTERS + 1 of them.
 */
function flagLettersBefore(text: string, index: number): number {
  const known = flagRun;
  let run = { text, start: index, end: index, first: false };
  if (known && known.text === text && index > known.start && (index - known.start) % 2 === 0 && index <= known.end + 2 * (FLAG_LETTERS + 1)) {
    // The known stretch, on to `index` if its letters run on to it.
    while (known.end < index && letterAt(text, known.end)) known.end += 2;
    if (known.end >= index) run = known;
  }
  // Back to the run's first letter, or as far as the bound.
  const limit = index - 2 * (FLAG_LETTERS + 1);
  while (!run.first && run.start > limit) {
    if (letterAt(text, run.start - 2)) run.start -= 2;
    else run.first = true;
  }
  flagRun = run;
  return Math.min((index - run.start) / 2, FLAG_LETTERS + 1);
}

/**
 * Whether the marks that end at `index` join a consonant after them to the consonant they follow:
 * a virama among them, and no sign but marks (other than spacing ones) back to that consonant.
 */
function followsVirama(text: string, index: number): boolean {
  let virama = false;
  for (let at = index; at > 0 && index - at < LONG_CLUSTER; ) {
    const code = codePointBefore(text, at);
    if (VIRAMAS.has(code)) virama = true;
    else if (inRanges(code, CONJUNCT_CONSONANTS)) return virama;
    else if (code === ZWNJ || SPACING_MARK.test(String.fromCodePoint(code)) || !(code === ZWJ || isTag(code) || extendsCharacter(code))) return false;
    at -= code > 0xffff ? 2 : 1;
  }
  return false;
}

/** Whether a long cluster is cut at `index`: a cut point with no break within HALF_WINDOW of it. */
function cutAt(text: string, index: number): boolean {
  const offset = index % CUT_EVERY;
  if (!(offset === 0 ? !splitsPair(text, index) : offset === 1 && splitsPair(text, index - 1))) return false;
  for (let reach = 1; reach <= HALF_WINDOW; reach += 1) {
    if (!joinedAt(text, index - reach) || !joinedAt(text, index + reach)) return false;
  }
  return true;
}

/** Whether `index` lies between two characters of `text` (either end of it included). */
function isBreak(text: string, index: number): boolean {
  return !joinedAt(text, index) || cutAt(text, index);
}

/** The end of the character that begins at or holds `index`; the text's length from its end. */
export function nextCharacterBreak(text: string, index: number): number {
  let at = Math.max(index, 0) + 1;
  while (at < text.length && !isBreak(text, at)) at += 1;
  return Math.min(at, text.length);
}

/** The start of the character that ends at or holds `index`; 0 from the text's start. */
export function previousCharacterBreak(text: string, index: number): number {
  let at = Math.min(index, text.length) - 1;
  while (at > 0 && !isBreak(text, at)) at -= 1;
  return Math.max(at, 0);
}

/**
 * The character of `text` that `index` falls within, as [start, end); [index, index] when `index`
 * lies between two characters (or at either end of the text).
 */
export function characterAround(text: string, index: number): [number, number] {
  if (isBreak(text, index)) return [index, index];
  return [previousCharacterBreak(text, index), nextCharacterBreak(text, index)];
}

// ---- Long clusters ----

/**
 * The long clusters of `text` (characters of at least LONG_CLUSTER units, cut points aside), as
 * [start, end) in order. Each holds a multiple of HALF_WINDOW within it, so the text is probed at
 * those alone, and a probe that falls within a character is followed out to that character's ends:
 * the search costs a probe per HALF_WINDOW units and the length of the characters probed, never a
 * step at every unit of the text.
 */
export function longClusterRanges(text: string): [number, number][] {
  const found: [number, number][] = [];
  for (let probe = HALF_WINDOW; probe < text.length; probe += HALF_WINDOW) {
    if (!joinedAt(text, probe)) continue;
    let start = probe - 1;
    while (start > 0 && joinedAt(text, start)) start -= 1;
    let end = probe + 1;
    while (end < text.length && joinedAt(text, end)) end += 1;
    if (end - start >= LONG_CLUSTER) found.push([start, end]);
    // The next probe lies past this character.
    probe = Math.max(probe, Math.floor(end / HALF_WINDOW) * HALF_WINDOW);
  }
  return found;
}

/** The pieces a long cluster [start, end) of `text` is cut into, as [start, end) of each. */
export function clusterPieces(text: string, start: number, end: number): [number, number][] {
  const pieces: [number, number][] = [];
  for (let at = start; at < end; ) {
    const next = Math.min(nextCharacterBreak(text, at), end);
    pieces.push([at, next]);
    at = next;
  }
  return pieces;
}

/**
 * `text` in the pieces a view draws each as a text node of its own: each long cluster cut into its
 * pieces, the text between them whole. A text without a long cluster is one piece; the pieces
 * joined are the text.
 */
export function textPieces(text: string): string[] {
  const clusters = longClusterRanges(text);
  if (clusters.length === 0) return [text];
  const pieces: string[] = [];
  let at = 0;
  for (const [start, end] of clusters) {
    if (start > at) pieces.push(text.slice(at, start));
    for (const [from, to] of clusterPieces(text, start, end)) pieces.push(text.slice(from, to));
    at = end;
  }
  if (at < text.length) pieces.push(text.slice(at));
  return pieces;
}

/**
 * A tooltip's text for `text` (a title attribute): a tooltip is laid out as one text, so each long
 * cluster is shortened to its first piece and an ellipsis. A text without one is its own title.
 */
export function boundedTitle(text: string): string {
  const clusters = longClusterRanges(text);
  if (clusters.length === 0) return text;
  let title = '';
  let at = 0;
  for (const [start, end] of clusters) {
    title += text.slice(at, start) + text.slice(start, clusterPieces(text, start, end)[0]![1]) + '\u2026';
    at = end;
  }
  return title + text.slice(at);
}
