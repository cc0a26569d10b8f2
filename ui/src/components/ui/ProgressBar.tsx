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

/**
 * A bar filled to `value` percent; with a `value` of null, for work that cannot tell how far it has
 * come, a moving bar without a value (the indicator slides across the track).
 */
export function ProgressBar({
  value,
  color = 'primary',
  label,
  className,
}: {
  value: number | null;
  color?: ProgressColor;
  label?: string;
  className?: string;
}) {
  const percent = value === null ? undefined : clampPercent(value);
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
      className={cn('h-2 w-full overflow-hidden rounded-full bg-surface-hover', className)}
    >
      {percent === undefined ? (
        <div className={cn('progress-indeterminate h-full', COLORS[color])} />
      ) : (
        <div
          className={cn('h-full w-full transition-transform', COLORS[color])}
          style={{ transform: `translateX(-${100 - percent}%)` }}
        />
      )}
    </div>
  );
}
