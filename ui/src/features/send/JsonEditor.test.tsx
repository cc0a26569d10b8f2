import { act, cleanup, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { EditorView } from '@codemirror/view';
import { afterEach, beforeAll, expect, it, vi } from 'vitest';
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
