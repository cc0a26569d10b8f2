import type { CSSProperties, ReactNode } from 'react';
import * as RadixDialog from '@radix-ui/react-dialog';
import { cn } from '../../lib/cn';
import { usePortalContainer } from './portal';

export interface DrawerProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  className?: string;
  style?: CSSProperties;
  children: ReactNode;
  /** The title names the drawer for assistive technology only (the content has its own header). */
  titleHidden?: boolean;
  /** False: the page behind keeps scrolling and the focus is not trapped (the backdrop stays). */
  blockScroll?: boolean;
}

/** A panel sliding in from the right edge, 4 rem below the top of the window. */
export function Drawer({
  open,
  onOpenChange,
  title,
  className,
  style,
  children,
  titleHidden = false,
  blockScroll = true,
}: DrawerProps) {
  const container = usePortalContainer();
  return (
    <RadixDialog.Root open={open} onOpenChange={onOpenChange} modal={blockScroll}>
      <RadixDialog.Portal container={container}>
        {blockScroll ? (
          <RadixDialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        ) : (
          open && <div aria-hidden="true" className="fixed inset-0 z-40 bg-black/30" />
        )}
        <div className="pointer-events-none fixed inset-x-0 top-16 bottom-0 z-50 flex justify-end">
          <RadixDialog.Content
            aria-describedby={undefined}
            style={style}
            className={cn(
              'pointer-events-auto flex h-full flex-col rounded-none border-l border-edge bg-raised shadow-6 outline-none',
              className,
            )}
          >
            {titleHidden ? (
              <RadixDialog.Title className="sr-only">{title}</RadixDialog.Title>
            ) : (
              <div className="workspace-section-header">
                <RadixDialog.Title className="text-heading text-foreground">{title}</RadixDialog.Title>
              </div>
            )}
            <div className="flex min-h-0 flex-1 flex-col">{children}</div>
          </RadixDialog.Content>
        </div>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
