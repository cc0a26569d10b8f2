// A JSON text editor: line numbers, JSON highlighting in the theme's syntax colours, a linter that
// marks where the text stops parsing, and undo. It steps over, deletes and draws its text by whole
// characters in bounded steps (editorCharacters), whatever the length of one character. The editor lives outside React; the component keeps
// its text in step with `value` and reports every edit through `onChange`. With `plain` it edits
// plain text (no line numbers, highlighting or linter) by the same characters: a one-line field (an
// attribute's name or value in the dialog, a search) that holds a long character, which an <input>
// would hand whole to the browser's own layout and caret steps; as in the input, Enter inserts no
// line break there.
//
// The editor adds its style rules to the document as a <style> element. The page's content
// security policy admits inline styles ("style-src 'self' 'unsafe-inline'"), so no nonce is needed;
// should the policy ever drop 'unsafe-inline', EditorView.cspNonce is where the nonce would go.
import { useEffect, useRef } from 'react';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { json, jsonParseLinter } from '@codemirror/lang-json';
import { HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { linter } from '@codemirror/lint';
import { EditorState } from '@codemirror/state';
import { EditorView, keymap, lineNumbers } from '@codemirror/view';
import { tags } from '@lezer/highlight';
import { useLatest } from '../../hooks/useLatest';
import { editorCharacterKeys, editorCharacters } from './editorCharacters';

const editorTheme = EditorView.theme(
  {
    '&': {
      height: '100%',
      color: 'var(--color-foreground)',
      backgroundColor: 'var(--color-surface)',
      fontSize: 'var(--text-detail)',
    },
    '&.cm-focused': { outline: 'none' },
    '.cm-scroller': { fontFamily: 'var(--font-family-mono)', lineHeight: '1.6', overflow: 'auto' },
    '.cm-content': { caretColor: 'var(--color-accent)', padding: '.5rem 0' },
    '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--color-accent)' },
    '.cm-content ::selection, &.cm-focused .cm-content ::selection': {
      backgroundColor: 'var(--color-accent-muted)',
    },
    '.cm-gutters': {
      backgroundColor: 'var(--color-surface)',
      color: 'var(--color-tertiary)',
      border: 'none',
      borderRight: '1px solid var(--color-edge-subtle)',
    },
    '.cm-lineNumbers .cm-gutterElement': { fontSize: 'var(--text-micro)', padding: '0 .9em 0 .75em' },
    '.cm-tooltip': {
      backgroundColor: 'var(--color-raised)',
      color: 'var(--color-foreground)',
      border: '1px solid var(--color-edge)',
      borderRadius: 'var(--radius-2)',
      boxShadow: 'var(--shadow-4)',
    },
    '.cm-diagnostic-error': { borderLeftColor: 'var(--color-accent-danger)' },
  },
  { dark: true },
);

// The keys that would break a one-line field's text into lines do nothing in it, as in an <input>.
const oneLineKeys = [
  { key: 'Enter', run: () => true, shift: () => true },
  { key: 'Mod-Enter', run: () => true },
];

const jsonHighlight = HighlightStyle.define([
  { tag: tags.propertyName, color: 'var(--color-syntax-key)' },
  { tag: tags.string, color: 'var(--color-syntax-string)' },
  { tag: tags.number, color: 'var(--color-syntax-number)' },
  { tag: [tags.bool, tags.null], color: 'var(--color-syntax-boolean)' },
  { tag: [tags.punctuation, tags.separator, tags.brace, tags.squareBracket], color: 'var(--color-syntax-punctuation)' },
  { tag: tags.comment, color: 'var(--color-syntax-comment)' },
]);

export interface JsonEditorProps {
  value: string;
  onChange(text: string): void;
  /** The accessible name of the editable text, read when the editor is created. */
  label: string;
  /** Plain text instead of JSON, read when the editor is created. */
  plain?: boolean;
  /** Where the editor takes the focus with its caret when it is created (a field it replaces had it). */
  focusAt?: number;
}

export function JsonEditor({ value, onChange, label, plain = false, focusAt }: JsonEditorProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const viewRef = useRef<EditorView | null>(null);
  const onChangeRef = useLatest(onChange);
  // The editor's text as last reported through onChange (at first, the text it starts with).
  const lastText = useRef(value);
  const initialLabel = useRef(label);
  const initialPlain = useRef(plain);
  const initialFocus = useRef(focusAt);

  useEffect(() => {
    const view = new EditorView({
      parent: hostRef.current!,
      state: EditorState.create({
        doc: lastText.current,
        extensions: [
          EditorState.lineSeparator.of('\n'),
          history(),
          editorCharacters,
          keymap.of([...(initialPlain.current ? oneLineKeys : []), ...editorCharacterKeys, ...defaultKeymap, ...historyKeymap]),
          initialPlain.current ? [] : [lineNumbers(), json(), linter(jsonParseLinter()), syntaxHighlighting(jsonHighlight)],
          editorTheme,
          EditorView.contentAttributes.of({ 'aria-label': initialLabel.current }),
          EditorView.updateListener.of((update) => {
            if (!update.docChanged) return;
            lastText.current = update.state.doc.toString();
            onChangeRef.current(lastText.current);
          }),
        ],
      }),
    });
    viewRef.current = view;
    const caret = initialFocus.current;
    if (caret !== undefined) {
      view.dispatch({ selection: { anchor: Math.min(caret, view.state.doc.length) }, scrollIntoView: true });
      view.focus();
    }
    return () => {
      viewRef.current = null;
      view.destroy();
    };
  }, [onChangeRef]);

  // A new value from outside (the dialog filled again) replaces the text; the editor's own edits
  // come back equal to the text it last reported and change nothing, without reading the document.
  useEffect(() => {
    const view = viewRef.current;
    if (!view || value === lastText.current) return;
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: value } });
  }, [value]);

  return <div ref={hostRef} className="h-full min-h-0" />;
}
