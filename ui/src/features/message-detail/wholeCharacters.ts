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
  Prec,
  RangeSetBuilder,
  StateField,
  type Extension,
  type Line,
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
import {
  characterAround,
  joinedAt,
  LONG_CLUSTER,
  longClusterRanges,
  nextCharacterBreak,
  previousCharacterBreak,
} from '../../lib/characterBreaks';

export { characterAround, nextCharacterBreak, previousCharacterBreak };

/** The most UTF-16 units CodeMirror writes into one text node of a line. */
const VIEW_TEXT_NODE = 512;

/** Where runs end, unless a character runs past that point (then at its end). */
const RUN_LENGTH = 256;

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
export function stepOver(doc: Text, head: number, forward: boolean): number {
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

/** Whether `pos` lies between two pieces of one long cluster (a group never ends there). */
export type JoinedAt = (state: EditorState, pos: number) => boolean;

const cutsClusterOf: JoinedAt = (state, pos) => cutsCluster(state.doc, pos);

/**
 * The group (a word, a run of spaces or of other signs) of the line at `pos`, the one before it
 * when `bias` is below 0, stepped over by characters.
 */
export function groupAround(state: EditorState, pos: number, bias: number, joined: JoinedAt = cutsClusterOf): SelectionRange {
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
    if (!joined(state, from) && within(previous, from) !== category) break;
    from = previous;
  }
  while (to < line.to) {
    const next = stepOver(doc, to, true);
    if (!joined(state, to) && within(to, next) !== category) break;
    to = next;
  }
  return EditorSelection.range(from, to);
}

/**
 * A double click selects the groups from the one under the pointer to the one it is dragged to,
 * found by the steps above (the editor's own would step back over a long cluster from each of its
 * positions in turn). `joined` tells where a long cluster's pieces meet.
 */
export function groupsOnDoubleClick(joined: JoinedAt = cutsClusterOf): Extension {
  return EditorView.mouseSelectionStyle.of((view, event) => {
    if (event.detail !== 2 || event.button !== 0) return null;
    const at = (point: MouseEvent) => view.posAndSideAtCoords({ x: point.clientX, y: point.clientY }, false);
    const start = at(event);
    const startSelection = view.state.selection;
    return {
      update() {},
      get(current, extend) {
        const now = at(current);
        let range = groupAround(view.state, now.pos, now.assoc, joined);
        if (extend) return startSelection.replaceRange(startSelection.main.extend(range.from, range.to));
        if (now.pos !== start.pos) {
          const first = groupAround(view.state, start.pos, start.assoc, joined);
          const from = Math.min(first.from, range.from);
          const to = Math.max(first.to, range.to);
          range = from < range.from ? EditorSelection.range(from, to) : EditorSelection.range(to, from);
        }
        return EditorSelection.create([range]);
      },
    };
  });
}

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
// reach its end. Such a cluster is drawn instead by a widget of its pieces, one text node each;
// the view counts the widget, not the text under it, so the line is drawn whole. The text under it
// stays the document's, so a selection, a copy and the moves treat it as the text it stands for.
//
// The page lays out each piece it is given, and a cluster of a megabyte is thousands of them (a
// chain of 30,000 emoji joined by U+200D took two seconds), so the widget draws only the pieces
// around the place in view, DRAWN_UNITS of them or a few more, and stands for the pieces before and
// after them by room of the height they are estimated to take (the rows they would fill at the
// width a unit of the drawn pieces takes): when the middle of the pane is scrolled into that room,
// the pieces there are drawn in their turn. So the work of a frame is bounded by what it draws,
// however long the cluster.

/** About how many units of a long cluster are drawn at a time, around the place in view. */
const DRAWN_UNITS = 2_048;

/** How the drawn pieces of a long cluster are laid out, measured after a draw. */
interface PiecesLayout {
  /** The width in pixels a unit of the cluster takes in its rows, where it is drawn. */
  unitWidth: number;
  /** The width and the height of a row of the line. */
  rowWidth: number;
  rowHeight: number;
}

/** What a long cluster's widget draws now: its pieces in [from, to), and room for the rest. */
interface DrawnWindow {
  widget: ClusterPieces;
  from: number;
  to: number;
  /** Null until measured. */
  layout: PiecesLayout | null;
  before: HTMLElement;
  pieces: HTMLElement;
  after: HTMLElement;
}

const drawnWindows = new WeakMap<HTMLElement, DrawnWindow>();

/**
 * A long cluster, drawn as its pieces, each in a text node of its own: the cluster [start, end) of
 * a line's text, cut when it is drawn, the pieces around the place in view alone.
 */
export class ClusterPieces extends WidgetType {
  constructor(
    readonly from: number,
    readonly line: string,
    readonly start: number,
    readonly end: number,
  ) {
    super();
  }

  eq(other: ClusterPieces): boolean {
    return other.from === this.from && other.start === this.start && other.end === this.end && other.line === this.line;
  }

  toDOM(): HTMLElement {
    const span = document.createElement('span');
    span.className = 'ombrel-long-cluster';
    const room = () => Object.assign(document.createElement('div'), { className: 'ombrel-cluster-room' });
    const shown: DrawnWindow = { widget: this, from: this.start, to: this.start, layout: null, before: room(), pieces: document.createElement('span'), after: room() };
    span.append(shown.before, shown.pieces, shown.after);
    drawnWindows.set(span, shown);
    drawAround(shown, this.start);
    return span;
  }

  /** The pointer selects over it as over any text. */
  ignoreEvent(): boolean {
    return false;
  }
}

/** The cluster's pieces from about DRAWN_UNITS / 2 before `at` to about DRAWN_UNITS after that, and room for the rest. */
function drawAround(shown: DrawnWindow, at: number) {
  const { line, start, end } = shown.widget;
  let from = Math.min(Math.max(at - DRAWN_UNITS / 2, start), Math.max(end - DRAWN_UNITS, start));
  if (from > start) from = Math.max(previousCharacterBreak(line, from + 1), start);
  let to = from;
  while (to < end && to - from < DRAWN_UNITS) to = Math.min(nextCharacterBreak(line, to), end);
  if (from !== shown.from || to !== shown.to) {
    const spans: HTMLElement[] = [];
    for (let piece = from; piece < to; ) {
      const next = Math.min(nextCharacterBreak(line, piece), to);
      spans.push(Object.assign(document.createElement('span'), { textContent: line.slice(piece, next) }));
      piece = next;
    }
    shown.pieces.replaceChildren(...spans);
    shown.from = from;
    shown.to = to;
  }
  sizeRoom(shown);
}

/**
 * The room before and after the drawn pieces, at the height the pieces they stand for are
 * estimated to take: the rows their width fills, at the width a unit takes where it is drawn.
 */
function sizeRoom(shown: DrawnWindow) {
  const { start, end } = shown.widget;
  const { layout } = shown;
  const size = (room: HTMLElement, units: number) => {
    const rows = units > 0 && layout !== null && layout.rowWidth > 0 ? Math.ceil((units * layout.unitWidth) / layout.rowWidth) : 0;
    // A room of no height is not drawn, so that the pieces stay in the row of the text before them.
    room.style.display = rows > 0 ? 'block' : 'none';
    room.style.height = `${rows * (layout?.rowHeight ?? 0)}px`;
  };
  size(shown.before, shown.from - start);
  size(shown.after, end - shown.to);
}

/**
 * After each draw and scroll: measures the width the drawn pieces of each long cluster take, sizes
 * the room around them by it, and where the room is in view, draws the pieces it stands for there.
 */
export const drawnClusterWindows = ViewPlugin.fromClass(
  class {
    private readonly onScroll = () => this.view.requestMeasure(this.measure);
    private readonly measure = {
      key: this,
      read: (view: EditorView) => {
        const pane = view.scrollDOM.getBoundingClientRect();
        const middle = (pane.top + pane.bottom) / 2;
        const moves: [DrawnWindow, PiecesLayout | null, number | null][] = [];
        for (const span of view.contentDOM.querySelectorAll<HTMLElement>('.ombrel-long-cluster')) {
          const shown = drawnWindows.get(span);
          if (!shown) continue;
          const units = shown.to - shown.from;
          let width = 0;
          for (const row of shown.pieces.getClientRects()) width += row.width;
          const rowWidth = span.parentElement?.getBoundingClientRect().width ?? 0;
          const layout = units > 0 && width > 0 ? { unitWidth: width / units, rowWidth, rowHeight: view.defaultLineHeight } : shown.layout;
          // Where the middle of the pane lies in the room before or after the drawn pieces, the pieces
          // it stands for are drawn there (unless the whole cluster is in view: then the first stay).
          const whole = span.getBoundingClientRect();
          let at: number | null = null;
          if (whole.top < pane.top || whole.bottom > pane.bottom) {
            const { start, end } = shown.widget;
            const before = shown.before.getBoundingClientRect();
            const after = shown.after.getBoundingClientRect();
            if (before.height > 0 && before.top <= middle && middle < before.bottom) {
              at = start + ((middle - before.top) / before.height) * (shown.from - start);
            } else if (after.height > 0 && after.top <= middle && middle < after.bottom) {
              at = shown.to + ((middle - after.top) / after.height) * (end - shown.to);
            }
          }
          moves.push([shown, layout, at === null ? null : Math.round(at)]);
        }
        return moves;
      },
      write: (moves: [DrawnWindow, PiecesLayout | null, number | null][]) => {
        for (const [shown, layout, at] of moves) {
          const sized = layout !== shown.layout;
          shown.layout = layout;
          if (at !== null) drawAround(shown, at);
          else if (sized) sizeRoom(shown);
        }
      },
    };

    constructor(private readonly view: EditorView) {
      view.scrollDOM.addEventListener('scroll', this.onScroll, { passive: true });
      view.requestMeasure(this.measure);
    }

    update(update: ViewUpdate) {
      if (update.docChanged || update.viewportChanged || update.geometryChanged) update.view.requestMeasure(this.measure);
    }

    destroy() {
      this.view.scrollDOM.removeEventListener('scroll', this.onScroll);
    }
  },
);

/**
 * The ranges of the long clusters of `doc`, found by the bounded search of each line that is long
 * enough to hold one (longClusterRanges).
 */
export function longClusters(doc: Text): [number, number][] {
  const found: [number, number][] = [];
  for (let number = 1; number <= doc.lines; number += 1) {
    const line = doc.line(number);
    if (line.length < LONG_CLUSTER) continue;
    for (const [start, end] of longClusterRanges(line.text)) found.push([line.from + start, line.from + end]);
  }
  return found;
}

const longClusterWidgets = StateField.define<DecorationSet>({
  create(state) {
    const builder = new RangeSetBuilder<Decoration>();
    let line: Line | undefined;
    for (const [from, to] of longClusters(state.doc)) {
      // One text of each line for all of its clusters.
      if (!line || from > line.to) line = state.doc.lineAt(from);
      builder.add(from, to, Decoration.replace({ widget: new ClusterPieces(from, line.text, from - line.from, to - line.from) }));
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

/** Whether [from, to) overlaps a long cluster that a widget of its pieces draws. */
export type OverlapsLongCluster = (state: EditorState, from: number, to: number) => boolean;

/** The runs and broken parts of the long lines in view, past the long clusters' widgets. */
function drawnDecorations(view: EditorView, overlaps: OverlapsLongCluster): DecorationSet {
  const builder = new RangeSetBuilder<Decoration>();
  const { doc } = view.state;
  for (const { from, to } of view.visibleRanges) {
    for (let at = from; at <= to; ) {
      const line = doc.lineAt(at);
      if (line.length > VIEW_TEXT_NODE) {
        for (const { start, end, kind } of drawnParts(line.text, Math.max(from, line.from) - line.from, Math.min(to, line.to) - line.from)) {
          if (kind !== 'run' && overlaps(view.state, line.from + start, line.from + end)) continue;
          const drawn = kind === 'run' ? RUN : kind === 'broken' ? BROKEN_PART : Decoration.replace({ widget: new WholeCharacter(line.text.slice(start, end)) });
          builder.add(line.from + start, line.from + end, drawn);
        }
      }
      at = line.to + 1;
    }
  }
  return builder.finish();
}

/**
 * The view's drawing of its long lines: runs that end between characters, a character longer than
 * a text node by a widget of its own; `overlaps` tells where a long cluster's widget draws instead.
 */
export function drawnCharacters(overlaps: OverlapsLongCluster) {
  return ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;

      constructor(view: EditorView) {
        this.decorations = drawnDecorations(view, overlaps);
      }

      update(update: ViewUpdate) {
        if (update.viewportChanged || update.docChanged) this.decorations = drawnDecorations(update.view, overlaps);
      }
    },
    { decorations: (plugin) => plugin.decorations },
  );
}

const drawWholeCharacters = drawnCharacters(withinLongCluster);

/**
 * Each character drawn whole, and selections that begin and end between characters. Its parts
 * outrank other marks (the JSON colours), which then wrap a long character's widget as they would
 * its text, rather than stop at it.
 */
export const wholeCharacters: Extension = [
  longClusterWidgets,
  drawnClusterWindows,
  Prec.high(drawWholeCharacters),
  selectWholeCharacters,
  groupsOnDoubleClick(),
];
