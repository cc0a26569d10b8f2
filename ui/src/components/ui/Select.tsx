import { useId } from 'react';
import * as RadixSelect from '@radix-ui/react-select';
import { Check, ChevronDown } from 'lucide-react';
import { cn } from '../../lib/cn';
import { usePortalContainer } from './portal';
import { BoundedText } from './BoundedText';

export interface SelectOption {
  key: string;
  label: string;
}

export interface SelectProps {
  label: string;
  options: SelectOption[];
  selectedKey: string | null;
  onSelectionChange: (key: string) => void;
  placeholder?: string;
  flat?: boolean;
  disabled?: boolean;
  className?: string;
  /** An accessible name other than the visible label. */
  ariaLabel?: string;
}

export function Select({
  label,
  options,
  selectedKey,
  onSelectionChange,
  placeholder,
  flat = false,
  disabled = false,
  className,
  ariaLabel,
}: SelectProps) {
  const labelId = useId();
  const container = usePortalContainer();
  return (
    <div className={cn('flex flex-col gap-1.5', className)}>
      <span id={labelId} className="text-caption text-tertiary">
        {label}
      </span>
      <RadixSelect.Root value={selectedKey ?? undefined} onValueChange={onSelectionChange} disabled={disabled}>
        <RadixSelect.Trigger
          aria-labelledby={ariaLabel === undefined ? labelId : undefined}
          aria-label={ariaLabel}
          className={cn(
            'flex w-full items-center justify-between gap-2 rounded-3 border px-3 py-2 text-left text-control text-foreground',
            'focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-current disabled:opacity-50',
            flat ? 'border-edge bg-surface' : 'border-edge-strong bg-transparent',
          )}
        >
          <RadixSelect.Value placeholder={placeholder} />
          <RadixSelect.Icon>
            <ChevronDown aria-hidden="true" className="size-4 text-muted" />
          </RadixSelect.Icon>
        </RadixSelect.Trigger>
        <RadixSelect.Portal container={container}>
          <RadixSelect.Content
            position="popper"
            sideOffset={4}
            className="z-[100] max-h-[var(--radix-select-content-available-height)] w-[var(--radix-select-trigger-width)] overflow-hidden rounded-3 border border-edge bg-raised p-1 shadow-xl"
          >
            <RadixSelect.Viewport>
              {options.map((option) => (
                <RadixSelect.Item
                  key={option.key}
                  value={option.key}
                  className="relative flex cursor-pointer items-center rounded-2 py-2 pr-3 pl-8 text-control text-secondary outline-none data-[highlighted]:bg-surface-hover data-[highlighted]:text-foreground"
                >
                  <RadixSelect.ItemIndicator className="absolute left-2">
                    <Check aria-hidden="true" className="size-4" />
                  </RadixSelect.ItemIndicator>
                  <RadixSelect.ItemText>
                    <BoundedText text={option.label} />
                  </RadixSelect.ItemText>
                </RadixSelect.Item>
              ))}
            </RadixSelect.Viewport>
          </RadixSelect.Content>
        </RadixSelect.Portal>
      </RadixSelect.Root>
    </div>
  );
}
