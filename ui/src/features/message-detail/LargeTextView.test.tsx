import { fireEvent, render, screen } from '@testing-library/react';
import { EditorView } from '@codemirror/view';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { codePointReads } from '../../test/boundedText';
import LargeTextView from './LargeTextView';

// Texts over 64 KB whose characters lie outside the 16-bit range or are joined from several code
// points, placed so that every 512th code unit falls within one. Each text is made of whole
// characters, so where one character ends and the next begins is known.
const family = '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}';
// Characters longer than one of the view's text nodes (512 units): a letter with 300 combining marks
// outside the 16-bit range (601 units), 200 emoji joined by U+200D (599 units).
const marked = 'a' + '\u{1D167}'.repeat(300);
const joined = Array.from({ length: 200 }, () => '\u{1F469}').join('\u200D');
const repeated = (characters: string[], times: number) => Array.from({ length: times }, () => characters).flat();
const CASES: [string, string[], boolean][] = [
  ['one line of emoji after one letter', ['a', ...repeated(['\u{1F600}'], 40_000)], false],
  ['one line of joined families, flags and accents', ['a', 'b', ...repeated([family, '\u{1F1EB}\u{1F1F7}', 'e\u0301'], 6_000)], false],
  [
    'lines of emoji over 512 units',
    Array.from({ length: 120 }, (_, n) => [...(n === 0 ? [] : ['\n']), ...repeated(['x'], 1 + 2 * (n % 3)), ...repeated(['\u{1F9EA}'], 700)]).flat(),
    false,
  ],
  ['coloured JSON whose string holds emoji', [...'{"a": "', ...repeated(['\u{1F600}', family], 8_000), ...'"}'], true],
  ['one line of characters longer than a text node', [marked, 'b', joined, ...repeated(['\u{1F600}'], 700), marked, ...repeated(['c', joined], 50)], false],
  ['coloured JSON whose string holds characters longer than a text node', [...'{"a": "', marked, ...repeated(['\u{1F600}'], 700), joined, ...'"}'], true],
];
const TEXTS = CASES.map(([name, characters, coloured]) => [name, characters.join(''), characters, coloured] as const);

/** The offsets in the text made of `characters` that lie between two of them. */
function boundaries(characters: string[]): Set<number> {
  const offsets = new Set<number>([0]);
  let at = 0;
  for (const character of characters) offsets.add((at += character.length));
  return offsets;
}

function drawnTextNodes(root: Element): Text[] {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes: Text[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node as Text);
  return nodes;
}

describe('large text view', () => {
  beforeAll(() => {
    // The page's layout, which the view measures its selection with, is not drawn here.
    Range.prototype.getClientRects ??= () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
    Range.prototype.getBoundingClientRect ??= () => new DOMRect();
  });

  it.each(TEXTS)('draws each character of %s whole, in its own text node', async (_name, text, characters, coloured) => {
    render(<LargeTextView text={text} coloured={coloured} label="Message body" />);
    const content = await screen.findByRole('region', { name: 'Message body' });
    const view = EditorView.findFromDOM(content)!;
    const cuts = boundaries(characters);
    const lines = [...content.querySelectorAll('.cm-line')];
    expect(lines.length).toBeGreaterThan(0);
    let checked = 0;
    for (const line of lines) {
      for (const node of drawnTextNodes(line)) {
        const from = view.posAtDOM(node, 0);
        const to = from + node.data.length;
        expect(view.state.sliceDoc(from, to)).toBe(node.data);
        expect([from, cuts.has(from), to, cuts.has(to)]).toEqual([from, true, to, true]);
        // Coloured as the text it shows: within the JSON string, the string's colour.
        if (coloured && from >= 6 && to <= text.length - 2) expect(node.parentElement!.closest('.text-syntax-string')).not.toBeNull();
        checked += 1;
      }
    }
    expect(checked).toBeGreaterThan(2);
  });

  it.each(TEXTS)('widens a selection of %s to the characters it touches, so a copy is a slice of the text', async (_name, text, characters, coloured) => {
    render(<LargeTextView text={text} coloured={coloured} label="Message body" />);
    const content = await screen.findByRole('region', { name: 'Message body' });
    const view = EditorView.findFromDOM(content)!;
    const cuts = boundaries(characters);
    const selections: [number, number][] = [
      [1, 512],
      [512, 3],
      [2, 1025],
      [513, 513],
    ];
    for (const [anchor, head] of selections) {
      view.dispatch({ selection: { anchor, head }, userEvent: 'select.pointer' });
      const range = view.state.selection.main;
      // The boundary at or before a position, and the one at or after it.
      const before = (pos: number) => Math.max(...[...cuts].filter((cut) => cut <= pos));
      const after = (pos: number) => Math.min(...[...cuts].filter((cut) => cut >= pos));
      const widened = anchor === head ? [before(anchor), before(anchor)] : anchor < head ? [before(anchor), after(head)] : [after(anchor), before(head)];
      expect([range.anchor, range.head]).toEqual(widened);
      const setData = vi.fn();
      fireEvent.copy(content, { clipboardData: { setData, clearData: vi.fn() } });
      if (!range.empty) {
        const copied = setData.mock.calls[0]?.[1] as string;
        expect(copied).toBe(text.slice(range.from, range.to));
        // No half of a surrogate pair at either end.
        expect([/^[\uDC00-\uDFFF]/.test(copied), /[\uD800-\uDBFF]$/.test(copied)]).toEqual([false, false]);
      }
    }
  });
});

describe('large text view keys', () => {
  const tagFlag = (letters: string) =>
    '\u{1F3F4}' + [...letters].map((letter) => String.fromCodePoint(0xe0000 + letter.charCodeAt(0))).join('') + '\u{E007F}';
  const england = tagFlag('gbeng');
  const scotland = tagFlag('gbsct');
  const marks = 'b' + '\u0301'.repeat(70_000);
  // 'a', two flags of tag characters, a space, then a letter with 70,000 marks and ' end'.
  const text = `a${england}${scotland} ${marks} end`;
  const afterFlags = 1 + 2 * england.length;
  const afterMarks = afterFlags + 1 + marks.length;
  const key = (ctrl: boolean, shift: boolean, right: boolean) => ({ key: right ? 'ArrowRight' : 'ArrowLeft', ctrlKey: ctrl, shiftKey: shift });
  const right = key(false, false, true);
  const left = key(false, false, false);
  const shiftRight = key(false, true, true);
  const shiftLeft = key(false, true, false);
  const KEYS: [string, number, ReturnType<typeof key>[], [number, number]][] = [
    ['Right over a flag of tag characters', 1, [right], [1 + england.length, 1 + england.length]],
    ['Right over both flags', 1, [right, right], [afterFlags, afterFlags]],
    ['Shift+Right over a flag', 1, [shiftRight], [1, 1 + england.length]],
    ['Shift+Right, Shift+Right, Shift+Left', 1, [shiftRight, shiftRight, shiftLeft], [1, 1 + england.length]],
    ['Left then Shift+Left from after the flags', afterFlags, [left, shiftLeft], [1 + england.length, 1]],
    ['Ctrl+Left over the letter with its marks', afterMarks, [key(true, false, false)], [afterFlags + 1, afterFlags + 1]],
    ['Ctrl+Shift+Left over the letter with its marks', afterMarks, [key(true, true, false)], [afterMarks, afterFlags + 1]],
    ['Ctrl+Right over the letter with its marks', afterFlags, [key(true, false, true)], [afterMarks, afterMarks]],
  ];

  it.each(KEYS)('%s ends between characters', async (_name, from, presses, [anchor, head]) => {
    render(<LargeTextView text={text} coloured={false} label="Message body" />);
    const content = await screen.findByRole('region', { name: 'Message body' });
    const view = EditorView.findFromDOM(content)!;
    view.dispatch({ selection: { anchor: from } });
    for (const press of presses) fireEvent.keyDown(content, press);
    const range = view.state.selection.main;
    expect([range.anchor, range.head]).toEqual([anchor, head]);
  });

  // A word step over a run of tens of thousands of flags passes the whole run (one group of
  // signs), reading each of its letters a bounded number of times, whichever way it goes.
  const flags = '\u{1F1EB}\u{1F1F7}'.repeat(30_000);
  const flagText = `a ${flags} end`;
  it.each([
    ['Ctrl+Right', 2, key(true, false, true), [2 + flags.length, 2 + flags.length]],
    ['Ctrl+Left', 2 + flags.length, key(true, false, false), [2, 2]],
    ['Ctrl+Shift+Right', 2, key(true, true, true), [2, 2 + flags.length]],
    ['Ctrl+Shift+Left', 2 + flags.length, key(true, true, false), [2 + flags.length, 2]],
  ] as const)('%s over 30,000 flags passes them all, reading each letter a bounded number of times', async (_name, from, press, [anchor, head]) => {
    render(<LargeTextView text={flagText} coloured={false} label="Message body" />);
    const content = await screen.findByRole('region', { name: 'Message body' });
    const view = EditorView.findFromDOM(content)!;
    view.dispatch({ selection: { anchor: from } });
    const reads = codePointReads(() => fireEvent.keyDown(content, press));
    const range = view.state.selection.main;
    expect([range.anchor, range.head]).toEqual([anchor, head]);
    expect(reads).toBeLessThan(20 * flags.length);
  });

  it('steps back over a letter with 70,000 marks piece by piece, each piece between characters', async () => {
    render(<LargeTextView text={text} coloured={false} label="Message body" />);
    const content = await screen.findByRole('region', { name: 'Message body' });
    const view = EditorView.findFromDOM(content)!;
    view.dispatch({ selection: { anchor: afterMarks } });
    const heads = [afterMarks];
    while (heads.at(-1)! > afterFlags + 1) {
      fireEvent.keyDown(content, left);
      heads.push(view.state.selection.main.head);
    }
    expect(heads.at(-1)).toBe(afterFlags + 1);
    const steps = heads.slice(1).map((head, n) => heads[n]! - head);
    expect(steps.filter((step) => step <= 0 || step > 1_100)).toEqual([]);
    expect(steps.length).toBeGreaterThan(marks.length / 1_100);
  });
});

describe('large text view of a long cluster', () => {
  // A line holding a cluster of tens of thousands of units is drawn whole around it (the text before
  // and after the cluster), the cluster in pieces of its own, of which only those about the place in
  // view are drawn: the work of drawing is bounded by what is drawn, however long the cluster.
  it.each([
    ['a letter with 70,000 marks', `a${'\u0301'.repeat(70_000)}`],
    ['a letter with 1 MiB of marks', `a${'\u0301'.repeat(1_048_576)}`],
    ['a chain of 30,000 emoji joined by U+200D', Array.from({ length: 30_000 }, () => '\u{1F468}').join('\u200D')],
  ])('draws a line holding %s with its ends, the cluster in a bounded number of pieces', async (_name, cluster) => {
    const text = `start ${cluster} end`;
    render(<LargeTextView text={text} coloured={false} label="Message body" />);
    const content = await screen.findByRole('region', { name: 'Message body' });
    const view = EditorView.findFromDOM(content)!;
    const line = content.querySelector('.cm-line')!;
    const drawn = line.textContent!;
    expect(drawn.startsWith(`start ${cluster.slice(0, 1_000)}`)).toBe(true);
    expect(drawn.endsWith(' end')).toBe(true);
    const nodes = drawnTextNodes(line).map((node) => node.data.length);
    expect(nodes.filter((length) => length > 1_100)).toEqual([]);
    expect(drawn.length).toBeLessThan(6_000);
    // What a copy takes is the text, whatever is drawn of it.
    view.dispatch({ selection: { anchor: 0, head: text.length } });
    expect(view.state.sliceDoc(view.state.selection.main.from, view.state.selection.main.to) === text).toBe(true);
  });
});
