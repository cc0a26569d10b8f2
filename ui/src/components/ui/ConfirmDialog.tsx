// In-page confirmation: a card dialog with an icon and title, a body, "Cancel" and a primary action.
// Asking returns a promise that settles true (action) or false (Cancel, Escape, click outside);
// asking again while one is open settles the open one false first.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import type { ButtonColor } from './Button';
import { Button } from './Button';
import { Dialog, DialogBody, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from './Dialog';
import { BoundedText } from './BoundedText';

export interface ConfirmRequest {
  title: string;
  body: ReactNode;
  actionLabel: string;
  icon?: ReactNode;
  actionColor?: ButtonColor;
}

interface OpenRequest extends ConfirmRequest {
  settle: (answer: boolean) => void;
}

export function useConfirmDialog(): { confirm: (request: ConfirmRequest) => Promise<boolean>; dialog: ReactNode } {
  const [open, setOpen] = useState<OpenRequest | null>(null);
  const current = useRef<OpenRequest | null>(null);

  const answer = useCallback((value: boolean) => {
    const request = current.current;
    current.current = null;
    setOpen(null);
    request?.settle(value);
  }, []);

  const confirm = useCallback((request: ConfirmRequest) => {
    current.current?.settle(false);
    return new Promise<boolean>((resolve) => {
      const next: OpenRequest = { ...request, settle: resolve };
      current.current = next;
      setOpen(next);
    });
  }, []);

  useEffect(() => () => current.current?.settle(false), []);

  const dialog = (
    <Dialog open={open !== null} onOpenChange={(isOpen) => !isOpen && answer(false)} className="workspace-card">
      {open && (
        <>
          <DialogHeader className="justify-start">
            {open.icon}
            <DialogTitle className="font-semibold">
              <BoundedText text={open.title} />
            </DialogTitle>
          </DialogHeader>
          <DialogBody>
            <DialogDescription asChild className="text-control">
              <div>{typeof open.body === 'string' ? <BoundedText text={open.body} /> : open.body}</div>
            </DialogDescription>
          </DialogBody>
          <DialogFooter>
            <Button variant="bordered" onClick={() => answer(false)}>
              Cancel
            </Button>
            <Button color={open.actionColor ?? 'primary'} onClick={() => answer(true)}>
              {open.actionLabel}
            </Button>
          </DialogFooter>
        </>
      )}
    </Dialog>
  );

  return { confirm, dialog };
}
