import type { ReactNode } from 'react';
import * as RadixDialog from '@radix-ui/react-dialog';
import { cn } from '../../lib/cn';
import { usePortalContainer } from './portal';

export type DialogSize = 'lg' | '2xl' | '4xl' | '5xl';

const SIZES: Record<DialogSize, string> = {
  lg: 'max-w-[32rem]',
  '2xl': 'max-w-[42rem]',
  '4xl': 'max-w-[56rem]',
  '5xl': 'max-w-[64rem]',
};

export interface DialogProps {
  open: boolean;
  onOpenChange?: (open: boolean) => void;
  size?: DialogSize;
  /** False for dialogs that Escape and clicks outside must not close. */
  dismissible?: boolean;
  /** Focus the dialog itself on opening instead of its first control. */
  focusDialogOnOpen?: boolean;
  className?: string;
  children: ReactNode;
  'aria-describedby'?: string;
}

export function Dialog({
  open,
  onOpenChange,
  size = 'lg',
  dismissible = true,
  focusDialogOnOpen = false,
  className,
  children,
  ...rest
}: DialogProps) {
  const container = usePortalContainer();
  const block = (event: Event) => {
    if (!dismissible) event.preventDefault();
  };
  return (
    <RadixDialog.Root open={open} onOpenChange={dismissible ? onOpenChange : undefined}>
      <RadixDialog.Portal container={container}>
        <RadixDialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <RadixDialog.Content
          onOpenAutoFocus={(event) => {
            if (!focusDialogOnOpen) return;
            event.preventDefault();
            (event.currentTarget as HTMLElement | null)?.focus();
          }}
          onEscapeKeyDown={block}
          onPointerDownOutside={block}
          onInteractOutside={block}
          className={cn(
            'fixed top-1/2 left-1/2 z-50 flex max-h-[90vh] w-[min(calc(100vw-2rem),64rem)] -translate-x-1/2 -translate-y-1/2 flex-col',
            'overflow-hidden rounded-6 border border-edge bg-raised text-foreground shadow-6 focus:outline-none',
            SIZES[size],
            className,
          )}
          {...rest}
        >
          {children}
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}

export function DialogHeader({ className, children }: { className?: string; children: ReactNode }) {
  return <div className={cn('flex items-center justify-between gap-3 px-5 py-4', className)}>{children}</div>;
}

export function DialogTitle({ className, children }: { className?: string; children: ReactNode }) {
  return <RadixDialog.Title className={cn('text-heading text-foreground', className)}>{children}</RadixDialog.Title>;
}

export function DialogDescription({
  className,
  children,
  asChild,
}: {
  className?: string;
  children: ReactNode;
  asChild?: boolean;
}) {
  return (
    <RadixDialog.Description asChild={asChild} className={cn('text-caption text-secondary', className)}>
      {children}
    </RadixDialog.Description>
  );
}

export function DialogBody({ className, children }: { className?: string; children: ReactNode }) {
  return <div className={cn('min-h-0 flex-1 overflow-y-auto px-5 pb-5', className)}>{children}</div>;
}

export function DialogFooter({ className, children }: { className?: string; children: ReactNode }) {
  return <div className={cn('flex items-center justify-end gap-2 px-5 py-4', className)}>{children}</div>;
}
