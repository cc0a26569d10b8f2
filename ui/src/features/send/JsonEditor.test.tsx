import { act, cleanup, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { EditorView } from '@codemirror/view';
import { afterEach, beforeAll, expect, it, vi } from 'vitest';
import { nextCharacterBreak, previousCharacterBreak } from '../message-detail';
import { codePointReads } from '../../test/boundedText';
import { JsonEditor } from './JsonEditor';

beforeAll(() => {
  // jsdom measures no layout; the editor asks text ranges for their boxes.
  const noRects = () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
  Range.prototype.getClientRects ??= noRects;
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const editor = () => EditorView.findFromDOM(screen.getByRole('textbox', { name: 'Body' }))!;

it('keeps its own edits as they are and takes a new value from outside', () => {
  const reported: string[] = [];
  let setValue!: (text: string) => void;
  function Host() {
    const [value, set] = useState('{"a":1}');
    setValue = set;
    return (
      <JsonEditor
        value={value}
        onChange={(text) => {
          reported.push(text);
          set(text);
        }}
        label="Body"
      />
    );
  }
  render(<Host />);
  const view = editor();
  expect(view.state.doc.toString()).toBe('{"a":1}');

  // The user's edit comes back as the value and is not dispatched into the editor again.
  const dispatch = vi.spyOn(view, 'dispatch');
  act(() => view.dispatch({ changes: { from: 5, to: 6, insert: '2' } }));
  expect(dispatch).toHaveBeenCalledTimes(1);
  expect(view.state.doc.toString()).toBe('{"a":2}');
  expect(reported).toEqual(['{"a":2}']);

  // A value set from outside replaces the whole text and is reported like an edit.
  act(() => setValue('{"b":[true]}'));
  expect(dispatch).toHaveBeenCalledTimes(2);
  expect(view.state.doc.toString()).toBe('{"b":[true]}');
  expect(reported).toEqual(['{"a":2}', '{"b":[true]}']);

  // Setting the text it already shows changes nothing.
  act(() => setValue('{"b":[true]}'));
  expect(dispatch).toHaveBeenCalledTimes(2);
});

it('keeps the line breaks of the text as they are, CR LF and a lone CR included, through an edit', () => {
  const reported: string[] = [];
  const body = '{\r\n  "a": 1,\r\n  "b": "x\ry"\n}';
  render(<JsonEditor value={body} onChange={(text) => reported.push(text)} label="Body" />);
  const view = editor();
  const at = view.state.doc.toString().indexOf('1');
  act(() => view.dispatch({ changes: { from: at, to: at + 1, insert: '3' } }));
  expect(JSON.stringify(reported[reported.length - 1])).toBe(JSON.stringify(body.replace('1', '3')));
});

// ---- Long characters ----
//
// A letter with 70,000 combining marks is one cluster, which the editor's own steps walk over from
// each position before it (a step back over it blocked the page for half a minute). The keys step
// by the large view's bounded characters: the cluster is taken in pieces cut at every 512th unit of
// the line, so each step answers within a bounded reach of text, and the text stays as it was.

const MARKS = 70_000;
const LONG_BODY = `"T01 start a${'\u0301'.repeat(MARKS)} end"`;
/** Where the long cluster (the letter "a" and its marks) starts and ends. */
const CLUSTER_START = LONG_BODY.indexOf('a\u0301');
const CLUSTER_END = CLUSTER_START + 1 + MARKS;

function renderEditor(value: string) {
  const reported: string[] = [];
  function Host() {
    const [text, set] = useState(value);
    return (
      <JsonEditor
        value={text}
        onChange={(changed) => {
          reported.push(changed);
          set(changed);
        }}
        label="Body"
      />
    );
  }
  render(<Host />);
  return { view: editor(), reported };
}

/** Presses `chord` ("Mod-Shift-ArrowLeft") in the editor through its keymap; how long it took. */
function press(view: EditorView, chord: string): number {
  const parts = chord.split('-');
  const key = parts.pop()!;
  const event = new KeyboardEvent('keydown', {
    key,
    ctrlKey: parts.includes('Mod'),
    shiftKey: parts.includes('Shift'),
    bubbles: true,
    cancelable: true,
  });
  const started = performance.now();
  act(() => {
    view.contentDOM.dispatchEvent(event);
  });
  return performance.now() - started;
}

/** The text the long cluster's widget draws, or null if the cluster is drawn as the editor's own text. */
const drawnCluster = (view: EditorView) => view.contentDOM.querySelector('.ombrel-long-cluster');

/** The lengths of the text nodes the long cluster's widget draws. */
const drawnPieces = (view: EditorView) => {
  const walker = document.createTreeWalker(drawnCluster(view)!, NodeFilter.SHOW_TEXT);
  const lengths: number[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) lengths.push((node as Text).data.length);
  return lengths;
};

/**
 * Whether the widget draws `cluster` as it is: the pieces from its start, as many as the widget
 * draws about the place in view before it measures them (2,048 units or a piece more), or the whole
 * cluster when it is shorter.
 */
const drawsCluster = (view: EditorView, cluster: string) => {
  const drawn = drawnCluster(view)?.textContent;
  return drawn !== undefined && cluster.startsWith(drawn) && drawn.length >= Math.min(cluster.length, 2_048) && drawn.length <= 2_048 + 1_100;
};

it('steps over a long cluster by its pieces, each step bounded, and keeps the text', () => {
  const { view, reported } = renderEditor(LONG_BODY);
  const before = (pos: number) => previousCharacterBreak(LONG_BODY, pos);
  const after = (pos: number) => nextCharacterBreak(LONG_BODY, pos);
  const lastCut = before(CLUSTER_END);
  const firstCut = after(CLUSTER_START);
  // The cluster is cut into pieces of at most 1,024 units, at multiples of 512.
  expect(lastCut).toBeGreaterThan(CLUSTER_END - 1_100);
  expect(lastCut % 512).toBe(0);
  expect(firstCut).toBeLessThan(CLUSTER_START + 1_100);

  const end = LONG_BODY.length;
  // [keys, where the selection's anchor and head land]
  const steps: [string, number, number][] = [
    ['Mod-End', end, end],
    ['ArrowLeft', end - 1, end - 1],
    ['ArrowLeft', end - 2, end - 2],
    ['ArrowLeft', end - 3, end - 3],
    ['ArrowLeft', end - 4, end - 4],
    ['ArrowLeft', CLUSTER_END, CLUSTER_END],
    ['ArrowLeft', lastCut, lastCut],
    ['ArrowLeft', before(lastCut), before(lastCut)],
    ['ArrowRight', lastCut, lastCut],
    ['ArrowRight', CLUSTER_END, CLUSTER_END],
    ['Shift-ArrowLeft', CLUSTER_END, lastCut],
    ['Shift-ArrowLeft', CLUSTER_END, before(lastCut)],
    ['Shift-ArrowRight', CLUSTER_END, lastCut],
    ['ArrowRight', CLUSTER_END, CLUSTER_END],
    // A word move passes the whole letter with its marks.
    ['Mod-ArrowLeft', CLUSTER_START, CLUSTER_START],
    ['Mod-ArrowRight', CLUSTER_END, CLUSTER_END],
    ['Mod-Shift-ArrowLeft', CLUSTER_END, CLUSTER_START],
    ['Mod-Shift-ArrowRight', CLUSTER_END, CLUSTER_END],
    ['ArrowLeft', lastCut, lastCut],
    ['Home', 0, 0],
    ['ArrowRight', 1, 1],
    ['End', end, end],
    ['Mod-Home', 0, 0],
  ];
  for (const [index, [keys, anchor, head]] of steps.entries()) {
    const took = press(view, keys);
    const { main } = view.state.selection;
    expect([index, keys, main.anchor, main.head], `step ${index + 1}`).toEqual([index, keys, anchor, head]);
    expect(took, `${keys} at step ${index + 1} answers within 1 s`).toBeLessThan(1_000);
  }
  expect(view.state.doc.toString()).toBe(LONG_BODY);
  expect(reported).toEqual([]);
});

it('deletes by the same pieces and draws the cluster as it now is', () => {
  const { view, reported } = renderEditor(LONG_BODY);
  const end = LONG_BODY.length;
  const lastCut = previousCharacterBreak(LONG_BODY, CLUSTER_END);
  // The cluster is drawn by pieces that hold its text, those about the place in view.
  expect(drawsCluster(view, LONG_BODY.slice(CLUSTER_START, CLUSTER_END))).toBe(true);
  expect(Math.max(...drawnPieces(view))).toBeLessThanOrEqual(1_024);

  // [where the caret is put, keys, the text after]
  const cases: [number, string, string][] = [
    [CLUSTER_END, 'Backspace', LONG_BODY.slice(0, lastCut) + LONG_BODY.slice(CLUSTER_END)],
    [lastCut, 'Delete', LONG_BODY.slice(0, lastCut) + LONG_BODY.slice(CLUSTER_END)],
    [CLUSTER_END, 'Mod-Backspace', LONG_BODY.slice(0, CLUSTER_START) + LONG_BODY.slice(CLUSTER_END)],
    [CLUSTER_START, 'Mod-Delete', LONG_BODY.slice(0, CLUSTER_START) + LONG_BODY.slice(CLUSTER_END)],
    [end, 'Backspace', LONG_BODY.slice(0, end - 1)],
  ];
  for (const [at, keys, text] of cases) {
    act(() => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: LONG_BODY }, selection: { anchor: at } }));
    const took = press(view, keys);
    expect(view.state.doc.toString() === text, `${keys} at ${at} leaves the text it should`).toBe(true);
    expect(reported[reported.length - 1] === text, `${keys} at ${at} reports the text`).toBe(true);
    expect(took, `${keys} at ${at} answers within 1 s`).toBeLessThan(1_000);
    // What is left of the cluster is drawn by pieces again (or as text once it is short).
    const cluster = text.slice(CLUSTER_START, text.indexOf(' end'));
    const drawn = cluster.length >= 1_024 ? drawsCluster(view, cluster) : drawnCluster(view) === null;
    expect(drawn, `${keys} at ${at}: the cluster drawn as it now is`).toBe(true);
  }

  // A long cluster pasted into the text is drawn by its pieces too.
  act(() => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: '"x"' } }));
  expect(drawnCluster(view)).toBeNull();
  act(() => view.dispatch({ changes: { from: 1, insert: `b${'\u0301'.repeat(5_000)}` } }));
  expect(drawsCluster(view, `b${'\u0301'.repeat(5_000)}`)).toBe(true);
  // And so is a chain of Latin letters joined by U+200D.
  const chain = `${'a\u200d'.repeat(700)}a`;
  act(() => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: `"${chain}"` } }));
  expect(drawsCluster(view, chain)).toBe(true);
});

it('selects a word of a long cluster on a double click within a bounded time', () => {
  const { view } = renderEditor(LONG_BODY);
  const inside = previousCharacterBreak(LONG_BODY, CLUSTER_END - 3_000);
  vi.spyOn(view, 'posAndSideAtCoords').mockReturnValue({ pos: inside, assoc: 1 });
  vi.spyOn(view, 'posAtCoords').mockReturnValue(inside);
  const started = performance.now();
  act(() => {
    view.contentDOM.dispatchEvent(new MouseEvent('mousedown', { detail: 2, button: 0, bubbles: true, cancelable: true }));
    document.dispatchEvent(new MouseEvent('mouseup', { detail: 2, button: 0, bubbles: true }));
  });
  const took = performance.now() - started;
  const { main } = view.state.selection;
  expect([main.from, main.to]).toEqual([CLUSTER_START, CLUSTER_END]);
  expect(took).toBeLessThan(1_000);
  expect(view.state.sliceDoc(main.from, main.to) === LONG_BODY.slice(CLUSTER_START, CLUSTER_END)).toBe(true);
});

it('puts what is typed between two pieces of a long cluster at the caret, not at the edge the browser wrote it', () => {
  const { view, reported } = renderEditor(LONG_BODY);
  const lastCut = previousCharacterBreak(LONG_BODY, CLUSTER_END);
  act(() => view.dispatch({ selection: { anchor: lastCut } }));
  // The page's caret stands at the widget's edge, so the browser writes the letter there, and the
  // editor hands that input to its handlers.
  const typed = (from: number, to: number, text: string) =>
    view.state.facet(EditorView.inputHandler).some((handler) => handler(view, from, to, text, () => view.state.update({ changes: { from, to, insert: text } })));
  act(() => {
    expect(typed(CLUSTER_END, CLUSTER_END, 'x')).toBe(true);
  });
  const expected = `${LONG_BODY.slice(0, lastCut)}x${LONG_BODY.slice(lastCut)}`;
  expect(view.state.doc.toString() === expected, 'the letter goes in at the caret').toBe(true);
  expect(reported[reported.length - 1] === expected).toBe(true);
  expect(view.state.selection.main.head).toBe(lastCut + 1);
  // The letter takes the marks after it, and the caret stays after it (the browser writes the next
  // letter at the edge of what it draws the letter and its marks by); the next letter follows it.
  act(() => {
    expect(typed(CLUSTER_END + 1, CLUSTER_END + 1, 'y')).toBe(true);
  });
  const twoLetters = `${LONG_BODY.slice(0, lastCut)}xy${LONG_BODY.slice(lastCut)}`;
  expect(view.state.doc.toString() === twoLetters, 'the letters go in in the order typed').toBe(true);
  expect(view.state.selection.main.head).toBe(lastCut + 2);
  // Away from a long cluster the input is the editor's own.
  act(() => view.dispatch({ selection: { anchor: 1 } }));
  act(() => {
    expect(typed(1, 1, 'y')).toBe(false);
  });
});

// A word step over a run of tens of thousands of flags passes the whole run (one group of signs),
// reading each of its letters a bounded number of times, whichever way it goes.
const FLAGS = '\u{1F1EB}\u{1F1F7}'.repeat(30_000);
const FLAG_BODY = `"a ${FLAGS} end"`;
const FLAGS_START = 3;
const FLAGS_END = FLAGS_START + FLAGS.length;
it.each([
  ['Mod-ArrowRight', FLAGS_START, [FLAGS_END, FLAGS_END], FLAG_BODY],
  ['Mod-ArrowLeft', FLAGS_END, [FLAGS_START, FLAGS_START], FLAG_BODY],
  ['Mod-Shift-ArrowRight', FLAGS_START, [FLAGS_START, FLAGS_END], FLAG_BODY],
  ['Mod-Shift-ArrowLeft', FLAGS_END, [FLAGS_END, FLAGS_START], FLAG_BODY],
  ['Mod-Delete', FLAGS_START, [FLAGS_START, FLAGS_START], `"a  end"`],
  ['Mod-Backspace', FLAGS_END, [FLAGS_START, FLAGS_START], `"a  end"`],
] as const)('%s over 30,000 flags passes them all, reading each letter a bounded number of times', (keys, at, [anchor, head], text) => {
  const { view } = renderEditor(FLAG_BODY);
  act(() => view.dispatch({ selection: { anchor: at } }));
  const reads = codePointReads(() => press(view, keys));
  const { main } = view.state.selection;
  expect([main.anchor, main.head]).toEqual([anchor, head]);
  expect(view.state.doc.toString() === text).toBe(true);
  expect(reads).toBeLessThan(20 * FLAGS.length);
});
