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
import { EditorSelection, EditorState, findClusterBreak, Prec, RangeSetBuilder, type Extension, type Text } from '@codemirror/state';
import { Decoration, EditorView, ViewPlugin, WidgetType, type DecorationSet, type ViewUpdate } from '@codemirror/view';

/** The most UTF-16 units CodeMirror writes into one text node of a line. */
const VIEW_TEXT_NODE = 512;

/** Where runs end, unless a character runs past that point (then at its end). */
const RUN_LENGTH = 256;

/** How far back a search for the character holding a position starts, before it asks the slower step back. */
const LOOK_BACK = 32;

/**
 * The character of `text` that `index` falls within, as [start, end); [index, index] when `index`
 * lies between two characters (or at either end of the text).
 */
export function characterAround(text: string, index: number): [number, number] {
  if (index <= 0 || index >= text.length) return [index, index];
  // A step forward from anywhere ends at the end of the character it starts in, which is a
  // boundary; the steps from there find the character holding `index`.
  const from = Math.max(0, index - LOOK_BACK);
  let at = from === 0 ? 0 : findClusterBreak(text, from);
  if (at === index) return [index, index];
  if (at > index) return [findClusterBreak(text, index, false), at];
  for (;;) {
    const next = findClusterBreak(text, at);
    if (next === index) return [index, index];
    if (next > index) return [at, next];
    at = next;
  }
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
      if (after - before > VIEW_TEXT_NODE && before <= run) {
        next = after;
        kind = 'long';
      } else {
        // A character too long to finish this run starts the next one.
        next = Math.min(after - run < VIEW_TEXT_NODE ? Math.max(after, mark) : before, end);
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
export const wholeCharacters: Extension = [Prec.high(drawWholeCharacters), selectWholeCharacters];
