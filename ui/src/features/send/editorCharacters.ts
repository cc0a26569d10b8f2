// Whole characters in the message body editor: the editor steps over and draws its text by the
// characters of the large text view (wholeCharacters), so no step, deletion, word selection or
// drawing costs more than a bounded reach of text, whatever the length of one character.
//
// A letter with tens of thousands of combining marks is one cluster to the editor's own steps,
// which find where a cluster starts by walking forward over it from each position before it: a
// step back over such a cluster costs the square of its length (a body of 70,000 marks blocked the
// page for half a minute at one Left). Here the moves left and right (by characters and by
// words, with Shift those of the selection's head) are the large view's; Backspace and Delete
// remove what those moves would pass over; a double click selects the word found by the same
// steps; and every selection the moves and the pointer make begins and ends between characters.
// A cluster of LONG_CLUSTER units or more is taken in pieces, as the large view takes it (cut
// every 512th unit of its line), and is drawn by the large view's widget of its pieces, one text node
// each, those about the place in view alone (ClusterPieces), so the browser never lays it out whole and the editor sizes its line by the widget. The text under the widget stays the document's:
// the caret stops between its pieces, what is typed there goes in there, and what is copied or
// sent is the text as it is.
//
// Unlike the large view's, the text changes: the long clusters of each line an edit touches are
// found again, so the widgets always draw the text they stand for.
import { getIndentUnit } from '@codemirror/language';
import {
  CharCategory,
  countColumn,
  EditorSelection,
  EditorState,
  Prec,
  RangeSetBuilder,
  StateField,
  Text,
  type Extension,
  type Range,
  type StateCommand,
} from '@codemirror/state';
import { Decoration, EditorView, type DecorationSet, type KeyBinding } from '@codemirror/view';
import {
  characterMoveKeys,
  ClusterPieces,
  drawnCharacters,
  drawnClusterWindows,
  groupsOnDoubleClick,
  longClusters,
  stepOver,
  wholeCharacterSelection,
} from '../message-detail';

// ---- Long clusters ----

/** The widgets of the long clusters of the line that starts at `from` with text `text`: the large view's, drawing the pieces about the place in view. */
function lineClusters(text: string, from: number): Range<Decoration>[] {
  return longClusters(Text.of([text])).map(([start, end]) =>
    Decoration.replace({ widget: new ClusterPieces(from + start, text, start, end) }).range(from + start, from + end),
  );
}

/** The lines shorter than this hold no long cluster. */
const LONG_CLUSTER = 1024;

const ZWJ = 0x200d;

/**
 * Whether `text` may hold a long cluster, found at a cost far below that of looking for one (which
 * each edit of a line costs): the character rules join a unit to the one before it only when it is
 * at or above U+0300 (a combining mark, a joiner, the second half of a pair of surrogates, a jamo,
 * a consonant a virama joins) or follows U+200D, so a line without LONG_CLUSTER - 1 such units in a
 * row (a line of JSON in Latin letters) holds none.
 */
function mayHoldLongCluster(text: string): boolean {
  let run = 0;
  for (let at = 1; at < text.length; at += 1) {
    run = text.charCodeAt(at) >= 0x300 || text.charCodeAt(at - 1) === ZWJ ? run + 1 : 0;
    if (run >= LONG_CLUSTER - 1) return true;
  }
  return false;
}

const longClusterWidgets = StateField.define<DecorationSet>({
  create(state) {
    const builder = new RangeSetBuilder<Decoration>();
    for (let number = 1; number <= state.doc.lines; number += 1) {
      const line = state.doc.line(number);
      if (line.length < LONG_CLUSTER || !mayHoldLongCluster(line.text)) continue;
      for (const widget of lineClusters(line.text, line.from)) builder.add(widget.from, widget.to, widget.value);
    }
    return builder.finish();
  },
  update(widgets, tr) {
    if (!tr.docChanged) return widgets;
    // The lines an edit touched (in the new text) lose their widgets and are looked at again.
    const touched: [number, number][] = [];
    tr.changes.iterChangedRanges((_fromA, _toA, fromB, toB) => {
      const first = tr.newDoc.lineAt(fromB);
      const last = tr.newDoc.lineAt(toB);
      const previous = touched[touched.length - 1];
      if (previous && previous[1] >= first.from) previous[1] = Math.max(previous[1], last.to);
      else touched.push([first.from, last.to]);
    });
    const add: Range<Decoration>[] = [];
    for (const [from, to] of touched) {
      for (let at = from; at <= to; ) {
        const line = tr.newDoc.lineAt(at);
        if (line.length >= LONG_CLUSTER && mayHoldLongCluster(line.text)) add.push(...lineClusters(line.text, line.from));
        at = line.to + 1;
      }
    }
    return widgets.map(tr.changes).update({
      filter: (from, to) => !touched.some(([start, end]) => from <= end && to >= start),
      filterFrom: touched[0]![0],
      filterTo: touched[touched.length - 1]![1],
      add,
    });
  },
  provide: (field) => EditorView.decorations.from(field),
});

/** The long cluster that `pos` lies strictly within, as [from, to); null if none. */
function longClusterAround(state: EditorState, pos: number): [number, number] | null {
  let found: [number, number] | null = null;
  state.field(longClusterWidgets).between(pos, pos, (from, to) => {
    if (from < pos && pos < to) found = [from, to];
    return found ? false : undefined;
  });
  return found;
}

/** Whether [from, to) overlaps a long cluster drawn by its widget. */
function withinLongCluster(state: EditorState, from: number, to: number): boolean {
  let overlaps = false;
  state.field(longClusterWidgets).between(from, to, (start, end) => {
    if (start < to && end > from) overlaps = true;
    return overlaps ? false : undefined;
  });
  return overlaps;
}

// ---- Characters shorter than a long cluster, in a long line ----
//
// The editor writes a long line's text into text nodes of at most 512 units, wherever that cuts a
// character; the drawn stretch of such a line is divided into runs that end between characters,
// each a mark of its own, and a character longer than a text node (but shorter than a long
// cluster) is drawn by a widget holding its text in one text node.

const drawWholeCharacters = drawnCharacters(withinLongCluster);

/** The widget that `pos` lies strictly within (a long cluster's, or a long character's), as [from, to). */
function widgetAround(view: EditorView, pos: number): [number, number] | null {
  let found = longClusterAround(view.state, pos);
  view.plugin(drawWholeCharacters)?.decorations.between(pos, pos, (from, to, decoration) => {
    if (from < pos && pos < to && decoration.spec.widget) found = [from, to];
    return found ? false : undefined;
  });
  return found;
}

/**
 * Text typed while an end of the selection lies within a widget (between two pieces of a long
 * cluster, or within a long character an edit left the caret in) goes in at the selection. The
 * page's own caret cannot stand inside a widget and is put at its edge, where the browser then
 * writes what is typed; the editor would take that for text typed there.
 */
const typeAtTheSelection = EditorView.inputHandler.of((view, from, to, text) => {
  const range = view.state.selection.main;
  const fromWidget = widgetAround(view, range.from);
  const toWidget = widgetAround(view, range.to);
  if (!fromWidget && !toWidget) return false;
  // What the browser wrote lies within the edges of the widgets around the selection.
  if (from < (fromWidget ? fromWidget[0] : range.from) || to > (toWidget ? toWidget[1] : range.to)) return false;
  view.dispatch(view.state.update(view.state.replaceSelection(text), { scrollIntoView: true, userEvent: 'input.type' }));
  return true;
});

/**
 * Every selection the caret's moves and the pointer give begins and ends between characters. A
 * selection an edit leaves stays where the edit put it: a letter typed before combining marks takes
 * them, and a caret moved back before it would have the next letter typed before it.
 */
const selectWholeCharacters = EditorState.transactionFilter.of((tr) => {
  if (!tr.selection || tr.docChanged) return tr;
  const selection = wholeCharacterSelection(tr.newDoc, tr.newSelection);
  return selection === tr.newSelection ? tr : [tr, { selection, sequential: true }];
});

// ---- Steps ----

/**
 * The position one group (a word, a run of other signs, with the spaces before it) on or back from
 * `pos`, stepped over by characters, as the moves by words step. The pieces of a long cluster
 * belong to one group, the one of the first piece passed.
 */
export function stepOverGroup(state: EditorState, pos: number, forward: boolean): number {
  const end = forward ? state.doc.length : 0;
  const passed = (from: number, to: number) => state.sliceDoc(Math.min(from, to), Math.max(from, to));
  const categorize = state.charCategorizer(pos);
  let moved = stepOver(state.doc, pos, forward);
  let category = categorize(passed(pos, moved));
  while (moved !== end) {
    const next = stepOver(state.doc, moved, forward);
    if (!longClusterAround(state, moved)) {
      const nextCategory = categorize(passed(moved, next));
      if (category === CharCategory.Space) category = nextCategory;
      if (nextCategory !== category) break;
    }
    moved = next;
  }
  return moved;
}

/** Where a long cluster drawn by its widget is cut into pieces. */
const joinedInWidget = (state: EditorState, pos: number) => longClusterAround(state, pos) !== null;

function deleteBy(forward: boolean, byGroup: boolean): StateCommand {
  return ({ state, dispatch }) => {
    if (state.readOnly) return false;
    const changes = state.changeByRange((range) => {
      let { from, to } = range;
      if (range.empty) {
        const target = byGroup ? stepOverGroup(state, range.head, forward) : forward ? stepOver(state.doc, range.head, true) : backspaceTarget(state, range.head);
        from = Math.min(range.head, target);
        to = Math.max(range.head, target);
      }
      if (from === to) return { range };
      return { changes: { from, to }, range: EditorSelection.cursor(from, forward ? 1 : -1) };
    });
    if (changes.changes.empty) return false;
    dispatch(
      state.update(changes, {
        scrollIntoView: true,
        userEvent: forward ? 'delete.forward' : 'delete.backward',
      }),
    );
    return true;
  };
}

/** Where Backspace at `pos` deletes back to. */
function backspaceTarget(state: EditorState, pos: number): number {
  const line = state.doc.lineAt(pos);
  const at = pos - line.from;
  if (at > 0 && at < 200) {
    const before = line.text.slice(0, at);
    if (!/[^ \t]/.test(before)) {
      if (before.endsWith('\t')) return pos - 1;
      const unit = getIndentUnit(state);
      const drop = countColumn(before, state.tabSize) % unit || unit;
      let target = pos;
      for (let n = 0; n < drop && before[before.length - 1 - n] === ' '; n += 1) target -= 1;
      return target;
    }
  }
  return stepOver(state.doc, pos, false);
}

/** Backspace, Delete and their moves by words, each by the steps above. */
const deleteKeys: KeyBinding[] = [
  { key: 'Backspace', run: deleteBy(false, false), shift: deleteBy(false, false) },
  { key: 'Delete', run: deleteBy(true, false) },
  { key: 'Mod-Backspace', run: deleteBy(false, true) },
  { key: 'Mod-Delete', run: deleteBy(true, true) },
].map((binding) => ({ ...binding, preventDefault: true }));

/**
 * The keys that step over characters: the moves left and right by characters and words (with Shift
 * those of the selection's head), Backspace and Delete. They go before the editor's own keymap.
 */
export const editorCharacterKeys: readonly KeyBinding[] = [...characterMoveKeys.map((binding) => ({ ...binding, preventDefault: true })), ...deleteKeys];

/** Whole characters in an editable view: drawn whole, stepped over in bounded steps, selected whole. */
export const editorCharacters: Extension = [
  longClusterWidgets,
  drawnClusterWindows,
  Prec.high(drawWholeCharacters),
  selectWholeCharacters,
  groupsOnDoubleClick(joinedInWidget),
  typeAtTheSelection,
];
