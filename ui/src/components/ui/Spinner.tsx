import { LoaderCircle } from 'lucide-react';
import { cn } from '../../lib/cn';

export type SpinnerSize = 'sm' | 'md' | 'lg';
export type SpinnerColor = 'current' | 'default' | 'primary' | 'danger' | 'success';

const SIZES: Record<SpinnerSize, string> = { sm: 'size-4', md: 'size-5', lg: 'size-7' };
const COLORS: Record<SpinnerColor, string> = {
  current: 'text-current',
  default: 'text-secondary',
  primary: 'text-accent',
  danger: 'text-accent-danger',
  success: 'text-accent-success',
};

export interface SpinnerProps {
  size?: SpinnerSize;
  color?: SpinnerColor;
  label?: string;
  className?: string;
}

export function Spinner({ size = 'md', color = 'current', label = 'Loading', className }: SpinnerProps) {
  return (
    <span role="status" aria-label={label} className={cn('inline-flex shrink-0', COLORS[color], className)}>
      <LoaderCircle aria-hidden="true" className={cn('animate-spin', SIZES[size])} />
    </span>
  );
}
