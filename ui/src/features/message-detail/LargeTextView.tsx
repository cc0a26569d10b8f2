// A large text in the message detail code views: a read-only CodeMirror view over the text. The view
// draws only the rows on screen (a line of megabytes too: it draws what is in view and leaves the
// rest as empty room), while its selection is a range of the whole text. So whatever the pointer or
// the keys select (a drag across wrapped rows, Shift+Up after select all, a selection scrolled out
// of view) is a range of the text as the message holds it, and a copy copies exactly that range: a
// row wrapped by the pane adds no line break, and the rows not drawn are not left out.
//
// Each character is drawn whole and every selection begins and ends between characters
// (wholeCharacters), so an emoji or a joined sequence is never drawn in halves nor copied as one.
//
// The text's lines are split at line feeds alone, so a carriage return stays in the line it ends
// and is copied with it. With colouring, each drawn line is coloured with our own JSON tokens (the
// classes of the smaller views), tokenized when it is first drawn.
import { useEffect, useRef } from 'react';
import { cursorDocEnd, cursorDocStart, selectAll, selectDocEnd, selectDocStart } from '@codemirror/commands';
import { EditorSelection, EditorState, RangeSetBuilder, type Extension, type SelectionRange } from '@codemirror/state';
import {
  Decoration,
  drawSelection,
  EditorView,
  keymap,
  lineNumbers,
  ViewPlugin,
  type Command,
  type DecorationSet,
  type KeyBinding,
  type ViewUpdate,
} from '@codemirror/view';
import { cn } from '../../lib/cn';
import { tokenizeJson, type JsonToken } from './jsonTokens';
import { TOKEN_CLASSES } from './tokenClasses';
import { characterMoveKeys, wholeCharacters } from './wholeCharacters';

/** Coloured lines kept between draws; the cache starts again beyond this. */
const TOKEN_CACHE_LINES = 4_000;

const MARKS = new Map(
  Object.entries(TOKEN_CLASSES).flatMap(([kind, className]) => (className ? [[kind, Decoration.mark({ class: className })]] : [])),
);

/** Colours the drawn lines with the JSON tokens of each line. */
const jsonColours = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    private readonly tokens = new Map<number, JsonToken[]>();

    constructor(view: EditorView) {
      this.decorations = this.colour(view);
    }

    update(update: ViewUpdate) {
      if (update.viewportChanged) this.decorations = this.colour(update.view);
    }

    private lineTokens(number: number, text: string): JsonToken[] {
      let tokens = this.tokens.get(number);
      if (tokens === undefined) {
        if (this.tokens.size >= TOKEN_CACHE_LINES) this.tokens.clear();
        tokens = tokenizeJson(text);
        this.tokens.set(number, tokens);
      }
      return tokens;
    }

    private colour(view: EditorView): DecorationSet {
      const builder = new RangeSetBuilder<Decoration>();
      const { doc } = view.state;
      for (const { from, to } of view.visibleRanges) {
        for (let at = from; at <= to; ) {
          const line = doc.lineAt(at);
          let offset = line.from;
          for (const token of this.lineTokens(line.number, line.text)) {
            const end = offset + token.text.length;
            const mark = MARKS.get(token.kind);
            if (mark && end > from && offset < to) builder.add(Math.max(offset, from), Math.min(end, to), mark);
            if (end >= to) break;
            offset = end;
          }
          at = line.to + 1;
        }
      }
      return builder.finish();
    }
  },
  { decorations: (plugin) => plugin.decorations },
);

// The look of the smaller views: monospace at the detail size with a line height of 1.7, the pane's
// padding with 2.5 rem more at the right for the copy button, line numbers at the micro size in the
// tertiary colour with .9em after them. The selection is drawn in the page's selection colour.
const paneTheme = EditorView.theme({
  '&': { height: '100%', color: 'var(--color-foreground)', backgroundColor: 'transparent', fontSize: 'var(--text-detail)' },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': {
    fontFamily: 'var(--font-mono)',
    lineHeight: '1.7',
    overflowX: 'hidden',
    overflowY: 'scroll',
    scrollbarGutter: 'stable',
  },
  '.cm-content': { padding: '.75rem 3.25rem .75rem 0', caretColor: 'transparent' },
  '.cm-line': { padding: '0', overflowWrap: 'anywhere', wordBreak: 'break-all' },
  '&:not(.ombrel-numbered) .cm-content': { paddingLeft: '.75rem' },
  '.cm-gutters': { backgroundColor: 'transparent', border: 'none', paddingLeft: '.75rem' },
  '.cm-lineNumbers .cm-gutterElement': {
    fontSize: 'var(--text-micro)',
    color: 'var(--color-tertiary)',
    padding: '0 .9em 0 0',
    minWidth: '0',
  },
  '.cm-cursorLayer': { display: 'none' },
  '.cm-selectionBackground, &.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground': {
    backgroundColor: 'color-mix(in srgb, var(--color-accent) 32%, transparent)',
  },
});

// ---- Moves by rows ----
//
// The moves by rows (a row up or down, a page, to a row's start or end) are read from the page's
// layout at the rows drawn around the selection's head, not from the view's estimate of its
// height: in a long line that the view draws only a stretch of at a time, that estimate can be rows
// off from the drawn rows, and a move near the end of the text would then land rows away or not move
// at all.

/** Which side of a row break a range's head is drawn on. */
function headSide(range: SelectionRange): -1 | 1 {
  if (range.assoc) return range.assoc < 0 ? -1 : 1;
  return range.empty || range.head === range.from ? 1 : -1;
}

/**
 * Where the head is drawn, with the rows around it. A head off screen (at the end of the text after
 * select all) is drawn with its own few characters at most, so the view is asked to scroll to it,
 * which draws the rows around it at once: the lines around it at the first dispatch; in a line
 * longer than what is drawn of it (a long text on one line) the rows around it at the second, which
 * reads where the first asked to scroll.
 */
function drawnHead(view: EditorView, range: SelectionRange): { top: number; bottom: number; left: number } | null {
  const { head } = range;
  if (!view.visibleRanges.some(({ from, to }) => from <= head && head <= to)) {
    for (let dispatch = 0; dispatch < 2; dispatch += 1) view.dispatch({ effects: EditorView.scrollIntoView(head, { y: 'center' }) });
  }
  const at = view.coordsAtPos(head, headSide(range));
  const drawn = at !== null && at.bottom - at.top < 2 * view.defaultLineHeight && view.viewport.from <= head && head <= view.viewport.to;
  return drawn ? at : null;
}

/** Scrolls the pane so that the row at height `y` (in the page) is on screen; where that row now is. */
function rowOnScreen(view: EditorView, y: number): number {
  const pane = view.scrollDOM.getBoundingClientRect();
  const room = view.defaultLineHeight;
  const shift = y < pane.top + room ? y - pane.top - room : y > pane.bottom - room ? y - pane.bottom + room : 0;
  const before = view.scrollDOM.scrollTop;
  view.scrollDOM.scrollTop = before + shift;
  return y - (view.scrollDOM.scrollTop - before);
}

/** The text position at a point on screen, by the page's layout. */
function positionAt(view: EditorView, x: number, y: number): number | null {
  // Above the first row or below the last: the text's start or end.
  const content = view.contentDOM.getBoundingClientRect();
  const style = getComputedStyle(view.contentDOM);
  if (y < content.top + (Number.parseFloat(style.paddingTop) || 0)) return 0;
  if (y > content.bottom - (Number.parseFloat(style.paddingBottom) || 0)) return view.state.doc.length;
  const caret = document.caretRangeFromPoint?.(x, y);
  if (!caret || !view.contentDOM.contains(caret.startContainer)) return null;
  return view.posAtDOM(caret.startContainer, caret.startOffset);
}

type RowMove = (view: EditorView, range: SelectionRange) => SelectionRange | null;

/** The head `rows` rows down or up (a page of rows for 'page'), at the column it was in. */
function byRows(rows: number | 'page', down: boolean): RowMove {
  return (view, range) => {
    const at = drawnHead(view, range);
    if (!at) return null;
    const count = rows === 'page' ? Math.max(1, Math.floor(view.scrollDOM.clientHeight / view.defaultLineHeight) - 1) : rows;
    const left = view.contentDOM.getBoundingClientRect().left;
    const goal = range.goalColumn ?? at.left - left;
    const y = rowOnScreen(view, (at.top + at.bottom) / 2 + (down ? count : -count) * view.defaultLineHeight);
    // The content's left edge after the scroll (it moves only up or down).
    const head = positionAt(view, left + goal, y);
    return head === null ? null : EditorSelection.cursor(head, down ? -1 : 1, undefined, goal);
  };
}

/** The head at the start or the end of the row it is drawn in. */
function toRowEnd(forward: boolean): RowMove {
  return (view, range) => {
    const at = drawnHead(view, range);
    if (!at) return null;
    const content = view.contentDOM.getBoundingClientRect();
    const y = rowOnScreen(view, (at.top + at.bottom) / 2);
    const head = positionAt(view, forward ? content.right - 1 : content.left + 1, y);
    return head === null ? null : EditorSelection.cursor(head, forward ? -1 : 1);
  };
}

/** A move of the caret, or with `extend` of the selection's head (its anchor kept). */
function rowCommand(move: RowMove, extend: boolean): Command {
  return (view) => {
    const range = view.state.selection.main;
    const moved = move(view, range);
    if (!moved) return false;
    const selection = extend
      ? EditorSelection.range(range.anchor, moved.head, moved.goalColumn, undefined, moved.assoc)
      : moved;
    view.dispatch({ selection: EditorSelection.create([selection]), scrollIntoView: true, userEvent: 'select' });
    return true;
  };
}

/** The keys of a read-only view: select all, and the moves of the caret, with Shift those of the selection's head. */
const paneKeys: KeyBinding[] = [
  { key: 'Mod-a', run: selectAll },
  ...characterMoveKeys,
  { key: 'Mod-Home', run: cursorDocStart, shift: selectDocStart },
  { key: 'Mod-End', run: cursorDocEnd, shift: selectDocEnd },
  ...(
    [
      ['ArrowUp', byRows(1, false)],
      ['ArrowDown', byRows(1, true)],
      ['PageUp', byRows('page', false)],
      ['PageDown', byRows('page', true)],
      ['Home', toRowEnd(false)],
      ['End', toRowEnd(true)],
    ] as const
  ).map(([key, move]) => ({ key, run: rowCommand(move, false), shift: rowCommand(move, true) })),
].map((binding) => ({ ...binding, preventDefault: true }));

/**
 * A copy with nothing selected copies nothing and leaves the clipboard as it was (the view would
 * otherwise copy the line the caret is on).
 */
const copyOnlySelected = EditorView.domEventHandlers({
  copy: (_event, view) => view.state.selection.ranges.every((range) => range.empty),
  cut: (_event, view) => view.state.selection.ranges.every((range) => range.empty),
});

function extensions(coloured: boolean, label: string): Extension {
  return [
    EditorState.lineSeparator.of('\n'),
    EditorState.readOnly.of(true),
    EditorView.editable.of(false),
    EditorView.lineWrapping,
    drawSelection(),
    wholeCharacters,
    keymap.of(paneKeys),
    copyOnlySelected,
    paneTheme,
    // The content takes the focus and the keys, as the smaller panes do: a labelled region.
    EditorView.contentAttributes.of({ tabindex: '0', role: 'region', 'aria-label': label }),
    coloured ? [lineNumbers(), jsonColours, EditorView.editorAttributes.of({ class: 'ombrel-numbered' })] : [],
  ];
}

export interface LargeTextViewProps {
  text: string;
  /** Coloured JSON with line numbers, or the text as it is. */
  coloured: boolean;
  /** The pane's accessible name. */
  label: string;
}

export default function LargeTextView({ text, coloured, label }: LargeTextViewProps) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const view = new EditorView({ parent: host.current!, state: EditorState.create({ doc: text, extensions: extensions(coloured, label) }) });
    return () => view.destroy();
  }, [text, coloured, label]);
  return (
    <div
      ref={host}
      data-testid="detail-large-text"
      className={cn(
        'h-full min-h-0 text-detail text-foreground',
        'has-[.cm-content:focus-visible]:ring-2 has-[.cm-content:focus-visible]:ring-accent has-[.cm-content:focus-visible]:ring-inset',
      )}
    />
  );
}
