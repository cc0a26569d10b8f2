import { cn } from '../../lib/cn';

export type ProgressColor = 'primary' | 'success' | 'danger' | 'neutral';

const COLORS: Record<ProgressColor, string> = {
  primary: 'bg-accent',
  success: 'bg-accent-success',
  danger: 'bg-accent-danger',
  neutral: 'bg-secondary',
};

export function clampPercent(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, value));
}

export function ProgressBar({
  value,
  color = 'primary',
  label,
  className,
}: {
  value: number;
  color?: ProgressColor;
  label?: string;
  className?: string;
}) {
  const percent = clampPercent(value);
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
      className={cn('h-2 w-full overflow-hidden rounded-full bg-surface-hover', className)}
    >
      <div
        className={cn('h-full w-full transition-transform', COLORS[color])}
        style={{ transform: `translateX(-${100 - percent}%)` }}
      />
    </div>
  );
}
