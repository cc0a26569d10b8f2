import type { HTMLAttributes, KeyboardEvent } from 'react';
import { cn } from '../../lib/cn';

export interface CardProps extends HTMLAttributes<HTMLDivElement> {
  /** Focusable and activated by click, Enter or Space. */
  onPress?: () => void;
}

export function Card({ onPress, className, onKeyDown, ...rest }: CardProps) {
  const pressable = onPress !== undefined;
  const handleKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    onKeyDown?.(event);
    if (pressable && !event.defaultPrevented && (event.key === 'Enter' || event.key === ' ')) {
      event.preventDefault();
      onPress();
    }
  };
  return (
    <div
      role={pressable ? 'button' : undefined}
      tabIndex={pressable ? 0 : undefined}
      onClick={onPress}
      onKeyDown={handleKeyDown}
      className={cn(
        'rounded-4 border border-edge bg-surface shadow-4',
        pressable &&
          'cursor-pointer transition-colors duration-150 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent',
        className,
      )}
      {...rest}
    />
  );
}

export function CardBody({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn('p-4', className)} {...rest} />;
}
