import type { ReactNode } from 'react';
import * as RadixDialog from '@radix-ui/react-dialog';
import { cn } from '../../lib/cn';
import { usePortalContainer } from './portal';

export interface DrawerProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  className?: string;
  children: ReactNode;
}

/** A panel sliding in from the right edge, 4 rem below the top of the window. */
export function Drawer({ open, onOpenChange, title, className, children }: DrawerProps) {
  const container = usePortalContainer();
  return (
    <RadixDialog.Root open={open} onOpenChange={onOpenChange}>
      <RadixDialog.Portal container={container}>
        <RadixDialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <div className="pointer-events-none fixed inset-x-0 top-16 bottom-0 z-50 flex justify-end">
          <RadixDialog.Content
            aria-describedby={undefined}
            className={cn(
              'pointer-events-auto flex h-full flex-col rounded-none border-l border-edge bg-raised shadow-6 outline-none',
              className,
            )}
          >
            <div className="workspace-section-header">
              <RadixDialog.Title className="text-heading text-foreground">{title}</RadixDialog.Title>
            </div>
            <div className="flex min-h-0 flex-1 flex-col">{children}</div>
          </RadixDialog.Content>
        </div>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
