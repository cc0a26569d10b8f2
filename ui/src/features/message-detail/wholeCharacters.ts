// Whole characters in the large text view: each character drawn whole, and a selection that begins
// and ends between characters.
//
// A character here is what the view's own moves step over (a cluster: a pair of UTF-16 surrogates,
// a base letter with its combining marks, an emoji joined with U+200D, a flag's two letters).
//
// CodeMirror writes the text of a long stretch into text nodes of at most 512 UTF-16 units,
// counted from the stretch's start, wherever that falls; and in a long line it draws only a stretch
// around the rows in view, cut where its count of characters says. A character cut between two
// text nodes is shaped as two broken halves (an emoji drawn as two boxes), and a pointer on the
// cut then selects half a character, which a copy writes as U+FFFD. So a long line's drawn stretch
// is divided here into runs that end between characters and are shorter than the view's text
// nodes, each run a mark of its own: the view then starts a text node at every run and never cuts
// within one. A character longer than a text node (a letter with hundreds of combining marks, a
// long chain of emoji joined with U+200D) is a run the view would still cut, so it is drawn instead
// by a widget holding its text in a single text node; the text under it stays the document's, so
// a selection, a copy and the moves over it treat it as the text it stands for. Where the view's own cut of a stretch falls within a character, the broken part at
// that edge of the stretch, beside the empty room that stands for the rest of the line, is hidden.
// And every selection is widened to the characters it touches.
import {
  cursorCharLeft,
  cursorCharRight,
  cursorGroupLeft,
  cursorGroupRight,
  selectCharLeft,
  selectCharRight,
  selectGroupLeft,
  selectGroupRight,
} from '@codemirror/commands';
import {
  CharCategory,
  EditorSelection,
  EditorState,
  findClusterBreak,
  Prec,
  RangeSetBuilder,
  StateField,
  type Extension,
  type SelectionRange,
  type Text,
} from '@codemirror/state';
import {
  Decoration,
  EditorView,
  ViewPlugin,
  WidgetType,
  type Command,
  type DecorationSet,
  type KeyBinding,
  type ViewUpdate,
} from '@codemirror/view';

/** The most UTF-16 units CodeMirror writes into one text node of a line. */
const VIEW_TEXT_NODE = 512;

/** Where runs end, unless a character runs past that point (then at its end). */
const RUN_LENGTH = 256;

// ---- Where characters end ----
//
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
// points (a letter at a multiple of 4 units, or just after, begins a flag). So a step costs what
// the characters it passes cost, never the length of the whole cluster or run. A cluster longer than a bound (a letter with tens of thousands of combining marks) is
// taken in pieces, cut at every CUT_EVERY-th unit of the line that lies more than HALF_WINDOW units
// from both of the cluster's ends; so whether a position is a break depends on the text within a
// bounded reach of it alone, and a step over such a piece costs that reach, whichever way it goes.

/** A cluster shorter than twice this is never cut. */
const HALF_WINDOW = 512;

/** Where a long cluster is cut: at the multiples of this in the line (after a pair of surrogates cut). */
const CUT_EVERY = 512;

/** Clusters at least this long are drawn by a widget of their own (shorter ones are never cut). */
const LONG_CLUSTER = 2 * HALF_WINDOW;

/** How many of a run's flag letters pair off from its first (an even number). */
const FLAG_LETTERS = 512;

const ZWJ = 0x200d;
const CR = 0x0d;
const LF = 0x0a;

const isHighSurrogate = (code: number) => code >= 0xd800 && code < 0xdc00;
const isLowSurrogate = (code: number) => code >= 0xdc00 && code < 0xe000;
const isRegionalIndicator = (code: number) => code >= 0x1f1e6 && code <= 0x1f1ff;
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
function joinedAt(text: string, index: number, letters?: number): boolean {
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
  let count = letters;
  if (count === undefined) {
    count = 0;
    for (let at = index; count <= FLAG_LETTERS && at >= 2 && isRegionalIndicator(codePointBefore(text, at)); at -= 2) count += 1;
  }
  return count <= FLAG_LETTERS ? count % 2 === 1 : index % 4 >= 2;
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

/** The position moved to the start (`forward` false) or the end of the character it falls within. */
function toBoundary(doc: Text, pos: number, forward: boolean): number {
  const line = doc.lineAt(pos);
  const [start, end] = characterAround(line.text, pos - line.from);
  return line.from + (forward ? end : start);
}

/** Each range of the selection with its ends moved out to the characters they fall within. */
export function wholeCharacterSelection(doc: Text, selection: EditorSelection): EditorSelection {
  let moved = false;
  const ranges = selection.ranges.map((range) => {
    const forward = range.head > range.anchor;
    // An empty range goes to the start of its character; a selection takes in every character it touches.
    const anchor = toBoundary(doc, range.anchor, !range.empty && !forward);
    const head = toBoundary(doc, range.head, forward);
    if (anchor === range.anchor && head === range.head) return range;
    moved = true;
    return EditorSelection.range(anchor, head, range.goalColumn, range.bidiLevel ?? undefined, range.assoc);
  });
  return moved ? EditorSelection.create(ranges, selection.mainIndex) : selection;
}

const selectWholeCharacters = EditorState.transactionFilter.of((tr) => {
  if (!tr.selection) return tr;
  const selection = wholeCharacterSelection(tr.newDoc, tr.newSelection);
  return selection === tr.newSelection ? tr : [tr, { selection, sequential: true }];
});

// ---- Moves by characters and by groups ----
//
// The moves of the caret or of the selection's head one character or one group (a word, a run of
// other signs) left or right, stepping by the characters above, each step at its bounded cost. In
// a line that holds right-to-left text they are the editor's own (which step in the order the text
// is drawn), and the selection is then widened as any other.

/** The head one character on (forward) or back from `head`, over a line break as one character. */
function stepOver(doc: Text, head: number, forward: boolean): number {
  const line = doc.lineAt(head);
  const at = head - line.from;
  if (forward) return at < line.length ? line.from + nextCharacterBreak(line.text, at) : Math.min(head + 1, doc.length);
  return at > 0 ? line.from + previousCharacterBreak(line.text, at) : Math.max(head - 1, 0);
}

/** Whether `pos` is where a long cluster is cut into pieces. */
function cutsCluster(doc: Text, pos: number): boolean {
  const line = doc.lineAt(pos);
  return joinedAt(line.text, pos - line.from);
}

/**
 * The head moved one character, or with `byGroup` over a group (and the spaces before it), from
 * `head`. The pieces of a long cluster belong to one group, the one of the first piece passed.
 */
function moveHead(state: EditorState, head: number, forward: boolean, byGroup: boolean): number {
  const end = forward ? state.doc.length : 0;
  const passed = (from: number, to: number) => state.sliceDoc(Math.min(from, to), Math.max(from, to));
  let moved = stepOver(state.doc, head, forward);
  if (!byGroup) return moved;
  const categorize = state.charCategorizer(head);
  let category = categorize(passed(head, moved));
  while (moved !== end) {
    const next = stepOver(state.doc, moved, forward);
    if (!cutsCluster(state.doc, moved)) {
      const nextCategory = categorize(passed(moved, next));
      if (category === CharCategory.Space) category = nextCategory;
      if (nextCategory !== category) break;
    }
    moved = next;
  }
  return moved;
}

/**
 * The move one character (or group) left or right: of the caret (a selection collapses to its side
 * first), or with `extend` of the selection's head.
 */
function moveCommand(right: boolean, byGroup: boolean, extend: boolean): Command {
  const editors = byGroup
    ? [cursorGroupLeft, cursorGroupRight, selectGroupLeft, selectGroupRight]
    : [cursorCharLeft, cursorCharRight, selectCharLeft, selectCharRight];
  const editorsMove = editors[(extend ? 2 : 0) + (right ? 1 : 0)]!;
  return (view) => {
    const { state } = view;
    const line = state.doc.lineAt(state.selection.main.head);
    const spans = view.bidiSpans(line);
    if (spans.length !== 1 || spans[0]!.level !== 0) return editorsMove(view);
    // Left to right text: right is forward.
    const selection = EditorSelection.create(
      state.selection.ranges.map((range) => {
        if (!extend && !range.empty) return EditorSelection.cursor(right ? range.to : range.from);
        const head = moveHead(state, range.head, right, byGroup);
        return extend ? EditorSelection.range(range.anchor, head) : EditorSelection.cursor(head, right ? -1 : 1);
      }),
      state.selection.mainIndex,
    );
    if (selection.eq(state.selection)) return false;
    view.dispatch({ selection, scrollIntoView: true, userEvent: 'select' });
    return true;
  };
}

/**
 * The group (a word, a run of spaces or of other signs) of the line at `pos`, the one before it
 * when `bias` is below 0, stepped over by characters.
 */
function groupAround(state: EditorState, pos: number, bias: number): SelectionRange {
  const { doc } = state;
  const line = doc.lineAt(pos);
  if (line.length === 0) return EditorSelection.cursor(pos);
  const categorize = state.charCategorizer(pos);
  const within = (from: number, to: number) => categorize(state.sliceDoc(from, to));
  const before = (bias < 0 && pos > line.from) || pos === line.to;
  let from = before ? stepOver(doc, pos, false) : pos;
  let to = before ? pos : stepOver(doc, pos, true);
  const category = within(from, to);
  while (from > line.from) {
    const previous = stepOver(doc, from, false);
    if (!cutsCluster(doc, from) && within(previous, from) !== category) break;
    from = previous;
  }
  while (to < line.to) {
    const next = stepOver(doc, to, true);
    if (!cutsCluster(doc, to) && within(to, next) !== category) break;
    to = next;
  }
  return EditorSelection.range(from, to);
}

/**
 * A double click selects the groups from the one under the pointer to the one it is dragged to,
 * found by the steps above (the editor's own would step back over a long cluster from each of its
 * positions in turn).
 */
const selectGroupsOnDoubleClick = EditorView.mouseSelectionStyle.of((view, event) => {
  if (event.detail !== 2 || event.button !== 0) return null;
  const at = (point: MouseEvent) => view.posAndSideAtCoords({ x: point.clientX, y: point.clientY }, false);
  const start = at(event);
  const startSelection = view.state.selection;
  return {
    update() {},
    get(current, extend) {
      const now = at(current);
      let range = groupAround(view.state, now.pos, now.assoc);
      if (extend) return startSelection.replaceRange(startSelection.main.extend(range.from, range.to));
      if (now.pos !== start.pos) {
        const first = groupAround(view.state, start.pos, start.assoc);
        const from = Math.min(first.from, range.from);
        const to = Math.max(first.to, range.to);
        range = from < range.from ? EditorSelection.range(from, to) : EditorSelection.range(to, from);
      }
      return EditorSelection.create([range]);
    },
  };
});

/** The moves left and right by characters and by groups, with Shift those of the selection's head. */
export const characterMoveKeys: KeyBinding[] = (
  [
    ['ArrowLeft', false, false],
    ['ArrowRight', true, false],
    ['Mod-ArrowLeft', false, true],
    ['Mod-ArrowRight', true, true],
  ] as const
).map(([key, right, byGroup]) => ({ key, run: moveCommand(right, byGroup, false), shift: moveCommand(right, byGroup, true) }));

// ---- Long clusters ----
//
// The view sizes a long line by counting its characters, and draws only a stretch of it around the
// rows in view: a cluster of tens of thousands of units (combining marks drawn over one letter)
// would make a line that takes one row look thousands of rows long, drawn in stretches that never
// reach its end. Such a cluster is drawn instead by a widget holding its pieces, one text node each;
// the view counts the widget, not the text under it, so the line is drawn whole. The text under it
// stays the document's, so a selection, a copy and the moves treat it as the text it stands for.

/** A long cluster, drawn as its pieces, each in a text node of its own. */
class ClusterPieces extends WidgetType {
  constructor(
    readonly from: number,
    readonly pieces: string[],
  ) {
    super();
  }

  eq(other: ClusterPieces): boolean {
    return other.from === this.from && other.pieces.length === this.pieces.length && other.pieces.every((piece, n) => piece === this.pieces[n]);
  }

  toDOM(): HTMLElement {
    const span = document.createElement('span');
    for (const piece of this.pieces) span.append(Object.assign(document.createElement('span'), { textContent: piece }));
    return span;
  }

  /** The pointer selects over it as over any text. */
  ignoreEvent(): boolean {
    return false;
  }
}

/** The ranges of the long clusters of `doc`. */
export function longClusters(doc: Text): [number, number][] {
  const found: [number, number][] = [];
  for (let number = 1; number <= doc.lines; number += 1) {
    const line = doc.line(number);
    if (line.length < LONG_CLUSTER) continue;
    const { text } = line;
    let start = 0;
    let letters = 0;
    for (let at = 0; at < text.length; ) {
      const code = text.codePointAt(at)!;
      letters = isRegionalIndicator(code) ? letters + 1 : 0;
      at += code > 0xffff ? 2 : 1;
      if (at < text.length && joinedAt(text, at, letters)) continue;
      if (at - start >= LONG_CLUSTER) found.push([line.from + start, line.from + at]);
      start = at;
    }
  }
  return found;
}

const longClusterWidgets = StateField.define<DecorationSet>({
  create(state) {
    const builder = new RangeSetBuilder<Decoration>();
    for (const [from, to] of longClusters(state.doc)) {
      const line = state.doc.lineAt(from);
      const pieces: string[] = [];
      for (let at = from - line.from; at < to - line.from; ) {
        const next = nextCharacterBreak(line.text, at);
        pieces.push(line.text.slice(at, next));
        at = next;
      }
      builder.add(from, to, Decoration.replace({ widget: new ClusterPieces(from, pieces) }));
    }
    return builder.finish();
  },
  update(widgets, tr) {
    return tr.docChanged ? widgets.map(tr.changes) : widgets;
  },
  provide: (field) => EditorView.decorations.from(field),
});

/** Whether [from, to) overlaps a long cluster drawn by its widget. */
function withinLongCluster(state: EditorState, from: number, to: number): boolean {
  let overlaps = false;
  state.field(longClusterWidgets).between(from, to, (start, end) => {
    if (start < to && end > from) overlaps = true;
    return overlaps ? false : undefined;
  });
  return overlaps;
}

const RUN = Decoration.mark({});
const BROKEN_PART = Decoration.replace({});

/** A character longer than a text node, drawn as its text in one text node of its own. */
class WholeCharacter extends WidgetType {
  constructor(readonly text: string) {
    super();
  }

  eq(other: WholeCharacter): boolean {
    return other.text === this.text;
  }

  toDOM(): HTMLElement {
    const span = document.createElement('span');
    span.textContent = this.text;
    return span;
  }

  /** The pointer selects over it as over any text. */
  ignoreEvent(): boolean {
    return false;
  }
}

/**
 * A stretch of a line's text, as indices into it: a run of whole characters, a character longer
 * than a text node, or a broken part hidden.
 */
export interface DrawnPart {
  start: number;
  end: number;
  kind: 'run' | 'long' | 'broken';
}

/**
 * The parts of a drawn stretch [from, to) of a long line's text, in order: runs of whole characters,
 * characters longer than a text node each on its own, and where the stretch does not begin or end
 * with the line, the broken part of a character it cuts.
 */
export function drawnParts(text: string, from: number, to: number): DrawnPart[] {
  const parts: DrawnPart[] = [];
  let start = from;
  if (from > 0) {
    start = Math.min(characterAround(text, from)[1], to);
    if (start > from) parts.push({ start: from, end: start, kind: 'broken' });
  }
  const end = to < text.length ? Math.max(characterAround(text, to)[0], start) : to;
  for (let run = start; run < end; ) {
    const mark = (Math.floor(run / RUN_LENGTH) + 1) * RUN_LENGTH;
    let next = end;
    let kind: DrawnPart['kind'] = 'run';
    if (mark < end) {
      // A character longer than a text node spans at least one mark, as a run is shorter than one.
      const [before, after] = characterAround(text, mark);
      if (after - run <= VIEW_TEXT_NODE) {
        next = Math.max(after, mark);
      } else if (before > run) {
        // A character too long to finish this run starts the next one.
        next = before;
      } else {
        next = after;
        kind = 'long';
      }
    }
    parts.push({ start: run, end: next, kind });
    run = next;
  }
  if (end < to) parts.push({ start: end, end: to, kind: 'broken' });
  return parts;
}

/** The runs and broken parts of the long lines in view. */
function drawnDecorations(view: EditorView): DecorationSet {
  const builder = new RangeSetBuilder<Decoration>();
  const { doc } = view.state;
  for (const { from, to } of view.visibleRanges) {
    for (let at = from; at <= to; ) {
      const line = doc.lineAt(at);
      if (line.length > VIEW_TEXT_NODE) {
        for (const { start, end, kind } of drawnParts(line.text, Math.max(from, line.from) - line.from, Math.min(to, line.to) - line.from)) {
          if (kind !== 'run' && withinLongCluster(view.state, line.from + start, line.from + end)) continue;
          const drawn = kind === 'run' ? RUN : kind === 'broken' ? BROKEN_PART : Decoration.replace({ widget: new WholeCharacter(line.text.slice(start, end)) });
          builder.add(line.from + start, line.from + end, drawn);
        }
      }
      at = line.to + 1;
    }
  }
  return builder.finish();
}

const drawWholeCharacters = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;

    constructor(view: EditorView) {
      this.decorations = drawnDecorations(view);
    }

    update(update: ViewUpdate) {
      if (update.viewportChanged || update.docChanged) this.decorations = drawnDecorations(update.view);
    }
  },
  { decorations: (plugin) => plugin.decorations },
);

/**
 * Each character drawn whole, and selections that begin and end between characters. Its parts
 * outrank other marks (the JSON colours), which then wrap a long character's widget as they would
 * its text, rather than stop at it.
 */
export const wholeCharacters: Extension = [longClusterWidgets, Prec.high(drawWholeCharacters), selectWholeCharacters, selectGroupsOnDoubleClick];
