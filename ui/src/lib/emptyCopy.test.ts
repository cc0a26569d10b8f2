import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { keepClipboardOnEmptyCopy } from './emptyCopy';

describe('a copy with nothing selected', () => {
  let undo: () => void;
  beforeEach(() => {
    document.body.innerHTML = '<p id="text">some text</p><input id="field" value="a field"><input id="count" type="number" value="25">';
    undo = keepClipboardOnEmptyCopy(document);
  });
  afterEach(() => {
    undo();
    window.getSelection()?.removeAllRanges();
    document.body.innerHTML = '';
  });

  const text = () => document.getElementById('text')!.firstChild!;
  const field = () => document.getElementById('field') as HTMLInputElement;
  const count = () => document.getElementById('count') as HTMLInputElement;
  /** Whether the view would copy: a copy event's default not stopped. */
  const copies = () => document.activeElement!.dispatchEvent(new Event('copy', { bubbles: true, cancelable: true }));

  // The view copies a selection; with none (no range, a caret, an empty field selection) it copies nothing.
  it.each([
    ['no selection', () => window.getSelection()?.removeAllRanges(), false],
    ['a caret in the text', () => window.getSelection()?.collapse(text(), 2), false],
    ['a caret in a field', () => (field().focus(), field().setSelectionRange(3, 3)), false],
    ['text selected', () => window.getSelection()?.setBaseAndExtent(text(), 0, text(), 4), true],
    ["a field's text selected", () => (field().focus(), field().setSelectionRange(0, 5)), true],
    // A number field keeps its selection from the page (selectionStart is null): its copy is the view's.
    ['a number field focused', () => count().focus(), true],
  ])('with %s', (_name, select, copied) => {
    select();
    expect(copies()).toBe(copied);
  });
});
