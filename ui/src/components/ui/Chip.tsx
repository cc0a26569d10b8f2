import type { HTMLAttributes } from 'react';
import { cn } from '../../lib/cn';

export type ChipColor = 'default' | 'primary' | 'secondary' | 'success' | 'warning' | 'danger';

const FLAT: Record<ChipColor, string> = {
  default: 'border-edge-subtle bg-edge-subtle text-secondary',
  primary: 'border-accent bg-accent-muted text-accent',
  secondary: 'border-accent-secondary-border bg-accent-secondary-muted text-accent-secondary',
  success: 'border-accent-success-border bg-accent-success-muted text-accent-success',
  warning: 'border-accent-warning-border bg-accent-warning-muted text-accent-warning',
  danger: 'border-accent-danger-border bg-accent-danger-muted text-accent-danger',
};

export interface ChipProps extends HTMLAttributes<HTMLSpanElement> {
  variant?: 'flat' | 'solid';
  color?: ChipColor;
}

export function Chip({ variant = 'flat', color = 'default', className, ...rest }: ChipProps) {
  return (
    <span
      className={cn(
        'inline-flex items-center gap-1 rounded-1 border px-2.5 py-1 font-mono text-[.75rem] font-semibold',
        variant === 'solid' ? 'border-transparent bg-accent text-base' : FLAT[color],
        className,
      )}
      {...rest}
    />
  );
}
