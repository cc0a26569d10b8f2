import {
  useId,
  type ChangeEvent,
  type ClipboardEvent,
  type DragEvent,
  type InputEvent,
  type InputHTMLAttributes,
  type ReactNode,
  type Ref,
} from 'react';
import { longClusterRanges } from '../../lib/characterBreaks';
import { cn } from '../../lib/cn';

export type FieldSize = 'sm' | 'md' | 'lg';

const HEIGHTS: Record<FieldSize, string> = { sm: 'min-h-8', md: 'min-h-9', lg: 'min-h-10' };

export interface TextFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'size'> {
  label?: string;
  fieldSize?: FieldSize;
  flat?: boolean;
  startContent?: ReactNode;
  endContent?: ReactNode;
  /** The error text; the field shows as invalid while it is set. */
  errorMessage?: string;
  ref?: Ref<HTMLInputElement>;
  className?: string;
  inputClassName?: string;
  /**
   * Takes the field's text once it would hold a long character (a cluster of LONG_CLUSTER units or
   * more, typed, pasted or dropped), with the caret after what came in: the input never holds it,
   * as the page lays out and steps through an input's text at a cost that grows with the square of
   * such a cluster's length. The owner shows the text in an editor of bounded rules instead.
   */
  onLongCharacter?(text: string, caret: number): void;
  /** Drawn in the field's frame in place of its input (an editor the owner moved the text to). */
  editor?: ReactNode;
}

/** Whether the text holds a character of 1,024 units or more, which an input must never be given. */
export const holdsLongCharacter = (text: string) => text.length >= 1_024 && longClusterRanges(text).length > 0;

/**
 * The handlers that hand an input's text to `onLongCharacter` before the input takes a long
 * character: what comes in (typed, pasted, dropped) is put in place of the selection, and when the
 * text would then hold one, the input's own edit is stopped. A change that came in by another way
 * is handed on as it stands.
 */
function longCharacterGuard(onLongCharacter: (text: string, caret: number) => void, onChange?: (event: ChangeEvent<HTMLInputElement>) => void) {
  const takeIn = (input: HTMLInputElement, incoming: string | null | undefined, event: { preventDefault(): void }) => {
    if (!incoming) return;
    const from = input.selectionStart ?? input.value.length;
    const to = input.selectionEnd ?? from;
    const text = input.value.slice(0, from) + incoming + input.value.slice(to);
    if (!holdsLongCharacter(text)) return;
    event.preventDefault();
    onLongCharacter(text, from + incoming.length);
  };
  return {
    onPaste: (event: ClipboardEvent<HTMLInputElement>) => takeIn(event.currentTarget, event.clipboardData.getData('text/plain'), event),
    onDrop: (event: DragEvent<HTMLInputElement>) => takeIn(event.currentTarget, event.dataTransfer.getData('text/plain'), event),
    onBeforeInput: (event: InputEvent<HTMLInputElement>) => takeIn(event.currentTarget, event.data, event),
    onChange: (event: ChangeEvent<HTMLInputElement>) => {
      const input = event.currentTarget;
      if (holdsLongCharacter(input.value)) onLongCharacter(input.value, input.selectionEnd ?? input.value.length);
      else onChange?.(event);
    },
  };
}

export function TextField({
  label,
  fieldSize = 'md',
  flat = false,
  startContent,
  endContent,
  errorMessage,
  disabled,
  className,
  inputClassName,
  id,
  onLongCharacter,
  editor,
  ...rest
}: TextFieldProps) {
  const generatedId = useId();
  const inputId = id ?? generatedId;
  const errorId = `${inputId}-error`;
  const invalid = errorMessage !== undefined && errorMessage !== '';
  return (
    <div className={cn('flex flex-col gap-1.5', className)}>
      {label !== undefined && (
        <label htmlFor={inputId} className="text-caption text-tertiary">
          {label}
        </label>
      )}
      <div
        className={cn(
          'flex items-center gap-2 rounded-3 border px-3 text-foreground transition-colors',
          HEIGHTS[fieldSize],
          flat ? 'border-edge bg-surface' : 'border-edge-strong bg-transparent',
          invalid ? 'border-accent-danger' : 'focus-within:border-accent',
          disabled && 'opacity-50',
        )}
      >
        {startContent}
        {editor ?? (
          <input
            id={inputId}
            disabled={disabled}
            aria-invalid={invalid || undefined}
            aria-describedby={invalid ? errorId : undefined}
            className={cn(
              'min-w-0 flex-1 border-none bg-transparent text-control outline-none placeholder:text-muted',
              inputClassName,
            )}
            {...rest}
            {...(onLongCharacter ? longCharacterGuard(onLongCharacter, rest.onChange) : {})}
          />
        )}
        {endContent}
      </div>
      {invalid && (
        <p id={errorId} className="text-caption text-accent-danger">
          {errorMessage}
        </p>
      )}
    </div>
  );
}
