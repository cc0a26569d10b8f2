// The queue redrive dialog, loaded on first use from the queue tools menu.
import type { CallerIdentity, QueueRecord } from '../../bridge/records';

export interface RedriveDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  sourceQueue: QueueRecord;
  availableQueues: QueueRecord[];
  awsIdentity: CallerIdentity | null;
}

export default function RedriveDialog(_props: RedriveDialogProps) {
  return null;
}
