// A search or filter field, which takes pasted outside text (an id copied from a message). An
// <input> lays out and steps through its text at a cost that grows with the square of a long
// character's length, so once its text would hold one (typed, pasted or dropped) the field edits it
// in the plain editor of bounded rules instead, loaded on first use, with the caret where the text
// came in, and so does a text its owner gives it; emptied, it is an input again. The text is never
// cut or changed.
import { lazy, Suspense, useImperativeHandle, useMemo, useRef, useState, type Ref } from 'react';
import { holdsLongCharacter, TextField, type TextFieldProps } from '../../components/ui/TextField';

const JsonEditor = lazy(() => import('./JsonEditor').then((module) => ({ default: module.JsonEditor })));

/** What an owner may ask of the field: the focus, in the input or in the editor, whichever it shows. */
export interface SearchFieldHandle {
  focus(): void;
}

export interface SearchFieldProps extends Omit<TextFieldProps, 'onChange' | 'onLongCharacter' | 'editor' | 'ref' | 'value'> {
  value: string;
  onValueChange(text: string): void;
  /** The field's accessible name, the editor's too. */
  'aria-label': string;
  handle?: Ref<SearchFieldHandle>;
}

export function SearchField({ value, onValueChange, handle, ...rest }: SearchFieldProps) {
  // Where the editor takes the caret when it is made; null while the field is an input.
  const [caret, setCaret] = useState<number | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const frame = useRef<HTMLSpanElement>(null);
  if (caret !== null && value === '') setCaret(null);
  // A text its owner gives it (a restored search) is looked at too, not only what comes in.
  const given = useMemo(() => holdsLongCharacter(value), [value]);
  const long = value !== '' && (caret !== null || given);
  useImperativeHandle(
    handle,
    () => ({
      focus: () => (long ? frame.current?.querySelector<HTMLElement>('[contenteditable="true"]')?.focus() : input.current?.focus()),
    }),
    [long],
  );
  return (
    <TextField
      {...rest}
      ref={input}
      value={value}
      onChange={(event) => onValueChange(event.target.value)}
      onLongCharacter={(text, at) => {
        setCaret(at);
        onValueChange(text);
      }}
      editor={
        long ? (
          <span ref={frame} className="block h-full min-w-0 flex-1 self-stretch overflow-hidden">
            <Suspense fallback={null}>
              <JsonEditor plain value={value} onChange={onValueChange} label={rest['aria-label']} focusAt={caret ?? undefined} />
            </Suspense>
          </span>
        ) : undefined
      }
    />
  );
}
