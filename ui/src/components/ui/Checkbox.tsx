// A checkbox: a button with the checkbox role inside its label (a click on either, or Space, toggles
// it; Enter does not, as with a native checkbox) that shows a check mark while it is checked. The
// element is our own: the message list draws one per row and the facet panel one per value, and a
// library checkbox mounted a hidden form input with each and measured it (a layout forced per
// checkbox, then a second render) before the rows could be drawn.
import type { ReactNode } from 'react';
import { Check } from 'lucide-react';
import { cn } from '../../lib/cn';

export interface CheckboxProps {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
  children: ReactNode;
  className?: string;
}

const CHECK_MARK_STYLE = { pointerEvents: 'none' } as const;

export function Checkbox({ checked, onCheckedChange, disabled = false, children, className }: CheckboxProps) {
  const state = checked ? 'checked' : 'unchecked';
  return (
    <label
      className={cn(
        'inline-flex items-center gap-2 text-control text-secondary',
        disabled ? 'cursor-not-allowed opacity-55' : 'cursor-pointer',
        className,
      )}
    >
      <button
        type="button"
        role="checkbox"
        aria-checked={checked}
        data-state={state}
        data-disabled={disabled ? '' : undefined}
        disabled={disabled}
        value="on"
        onKeyDown={(event) => {
          if (event.key === 'Enter') event.preventDefault();
        }}
        onClick={() => onCheckedChange(!checked)}
        className="flex size-4 shrink-0 items-center justify-center rounded-[4px] border border-edge-strong bg-transparent focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent data-[state=checked]:border-accent data-[state=checked]:bg-accent"
      >
        {checked && (
          <span data-state={state} style={CHECK_MARK_STYLE}>
            <Check aria-hidden="true" className="size-3 text-white" strokeWidth={3} />
          </span>
        )}
      </button>
      {children}
    </label>
  );
}
