import type { ButtonHTMLAttributes, ReactNode, Ref } from 'react';
import { LoaderCircle } from 'lucide-react';
import { cn } from '../../lib/cn';

export type ButtonVariant = 'solid' | 'flat' | 'bordered' | 'light';
export type ButtonColor = 'default' | 'primary' | 'secondary' | 'success' | 'warning' | 'danger';
export type ButtonSize = 'sm' | 'md' | 'lg';

const BASE =
  'relative inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-3 border font-semibold ' +
  'text-control select-none transition-[color,background-color,border-color,box-shadow,transform,filter] duration-150 ' +
  'active:scale-[.97] focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent ' +
  'focus-visible:ring-offset-2 focus-visible:ring-offset-base disabled:pointer-events-none disabled:opacity-50 cursor-pointer';

const SIZES: Record<ButtonSize, string> = { sm: 'h-8 px-3', md: 'h-9 px-4', lg: 'h-10 px-4' };
const ICON_ONLY: Record<ButtonSize, string> = { sm: 'w-8 px-0', md: 'w-9 px-0', lg: 'w-10 px-0' };

// Border, background and text colours (and their pointer looks) of every variant and colour pair,
// in one table so that no pair is left to a lookup that can miss. The theme gives colours to fifteen
// pairs; the other nine carry only their variant's base (solid: none, flat: the surface fill,
// bordered: a transparent fill, light: no border and no fill).
const LOOKS: Record<ButtonVariant, Record<ButtonColor, string>> = {
  solid: {
    default: 'border-edge bg-surface text-foreground hover:bg-surface-hover',
    primary: 'border-primary bg-primary text-foreground hover:brightness-110 hover:shadow-2',
    secondary: '',
    success: 'border-accent-success bg-accent-success text-base hover:brightness-110',
    warning: 'border-accent-warning bg-accent-warning text-base hover:brightness-110',
    danger: 'border-accent-danger bg-accent-danger text-base hover:brightness-110',
  },
  flat: {
    default: 'border-edge bg-surface text-foreground hover:bg-surface-hover',
    primary: 'border-accent-border bg-accent-muted text-accent hover:bg-accent-hover',
    secondary: 'bg-surface',
    success: 'border-accent-success-border bg-accent-success-muted text-accent-success hover:bg-accent-success-border',
    warning: 'border-accent-warning-border bg-accent-warning-muted text-accent-warning hover:bg-accent-warning-border',
    danger: 'border-accent-danger-border bg-accent-danger-muted text-accent-danger hover:bg-accent-danger-hover',
  },
  bordered: {
    default: 'border-edge bg-transparent text-foreground hover:bg-surface-hover',
    primary: 'border-accent-border bg-transparent text-accent hover:bg-accent-subtle',
    secondary: 'bg-transparent',
    success: 'bg-transparent',
    warning: 'bg-transparent',
    danger: 'border-accent-danger-border bg-transparent text-accent-danger hover:bg-accent-danger-muted',
  },
  light: {
    default: 'border-transparent bg-transparent text-secondary hover:bg-surface-hover hover:text-foreground',
    primary: 'border-transparent bg-transparent',
    secondary: 'border-transparent bg-transparent',
    success: 'border-transparent bg-transparent',
    warning: 'border-transparent bg-transparent',
    danger: 'border-transparent bg-transparent text-accent-danger hover:bg-accent-danger-muted',
  },
};

export function buttonClasses({
  variant = 'solid',
  color = 'default',
  size = 'md',
  iconOnly = false,
  fullWidth = false,
}: {
  variant?: ButtonVariant;
  color?: ButtonColor;
  size?: ButtonSize;
  iconOnly?: boolean;
  fullWidth?: boolean;
}): string {
  return cn(
    BASE,
    SIZES[size],
    iconOnly && ICON_ONLY[size],
    LOOKS[variant][color],
    fullWidth && 'w-full',
  );
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  color?: ButtonColor;
  size?: ButtonSize;
  iconOnly?: boolean;
  fullWidth?: boolean;
  loading?: boolean;
  startContent?: ReactNode;
  endContent?: ReactNode;
  ref?: Ref<HTMLButtonElement>;
}

export function Button({
  variant,
  color,
  size,
  iconOnly,
  fullWidth,
  loading = false,
  startContent,
  endContent,
  disabled,
  className,
  children,
  type = 'button',
  ...rest
}: ButtonProps) {
  return (
    <button
      type={type}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      className={cn(buttonClasses({ variant, color, size, iconOnly, fullWidth }), className)}
      {...rest}
    >
      {loading ? <LoaderCircle aria-hidden="true" className="size-4 animate-spin" /> : startContent}
      {children}
      {!loading && endContent}
    </button>
  );
}
