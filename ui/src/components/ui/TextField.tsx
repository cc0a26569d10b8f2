import { useId, type InputHTMLAttributes, type ReactNode, type Ref } from 'react';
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
        />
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
