import { render, screen, cleanup } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { SearchField } from './SearchField';

afterEach(cleanup);

describe('a search field given a long character by its owner', () => {
  beforeEach(() => {
    Range.prototype.getClientRects ??= () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
    Range.prototype.getBoundingClientRect ??= () => new DOMRect();
  });

  // A value set by the owner (the search a queue's saved view state restores on selection) is
  // shown in the editor, as typed, pasted or dropped text is, never in an <input>, whose cost grows
  // with the square of the character's length.
  it('does not show a long character it was given in an input', async () => {
    const long = `id ${'a' + '\u0301'.repeat(5_000)}`;
    render(<SearchField aria-label="Search messages" value={long} onValueChange={() => {}} />);
    await new Promise((resolve) => setTimeout(resolve, 50));
    const inputs = Array.from(document.querySelectorAll('input')).filter((input) => input.value === long);
    expect(inputs.length, 'an <input> holds the long character').toBe(0);
    expect((await screen.findByRole('textbox', { name: 'Search messages' }, { timeout: 5_000 })).tagName).not.toBe('INPUT');
  });

  // The field stays one line as the input was: Enter, Shift+Enter and Ctrl+Enter insert nothing in
  // the editor that stands in for it.
  it.each([
    ['Enter', {}],
    ['Shift+Enter', { shiftKey: true }],
    ['Ctrl+Enter', { ctrlKey: true }],
  ])('inserts no line break on %s', async (_name, modifiers) => {
    const long = `id ${'a' + '\u0301'.repeat(5_000)}`;
    const changes: string[] = [];
    render(<SearchField aria-label="Search messages" value={long} onValueChange={(text) => changes.push(text)} />);
    const editor = await screen.findByRole('textbox', { name: 'Search messages' }, { timeout: 5_000 });
    editor.focus();
    editor.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', keyCode: 13, bubbles: true, cancelable: true, ...modifiers }));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(changes.filter((text) => text.includes('\n')).length, 'edits that put a line break into the search').toBe(0);
  });
});
