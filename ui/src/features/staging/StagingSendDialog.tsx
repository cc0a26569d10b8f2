// The send message dialog as the staging controller holds it: open while the controller says so,
// for the selected queue (it shows nothing without one), staging through the controller.
import type { QueueRecord } from '../../bridge/records';
import { LazySendMessageDialog } from '../send';
import type { SendDialogState } from './useSendDialog';

export interface StagingSendDialogProps {
  dialog: SendDialogState;
  selectedQueue: QueueRecord | null;
  /** The region's queues as the queue listing gave them. */
  availableQueues: QueueRecord[];
}

export function StagingSendDialog({ dialog, selectedQueue, availableQueues }: StagingSendDialogProps) {
  return (
    <LazySendMessageDialog
      isOpen={dialog.isOpen}
      onOpenChange={dialog.changeOpen}
      mode={dialog.mode}
      messageCount={dialog.messageIds.length}
      sourceQueue={selectedQueue}
      availableQueues={availableQueues}
      sourceQueueUrls={dialog.sourceQueueUrls}
      deleteOriginalAvailability={dialog.deleteOriginalAvailability}
      editMessage={dialog.editMessage}
      stagedEdit={dialog.stagedEdit}
      onSubmit={dialog.submit}
    />
  );
}
