// The send message dialog as the workspace renders it: its module is fetched the first time the
// dialog opens, and nothing is shown while it loads.
import { lazy, Suspense, useState } from 'react';
import type { SendMessageDialogProps } from './SendMessageModal';

const SendMessageModal = lazy(() => import('./SendMessageModal'));

export function LazySendMessageDialog(props: SendMessageDialogProps) {
  const [opened, setOpened] = useState(props.isOpen);
  if (props.isOpen && !opened) setOpened(true);
  if (!opened) return null;
  return (
    <Suspense fallback={null}>
      <SendMessageModal {...props} />
    </Suspense>
  );
}
