// The staging controller: the selected queue's staged actions and the number of actions of every
// queue (useStagedActions), the changes the message list, the inspector and the Staged workspace
// make to them (useStagingChanges), and the send message dialog's state (useSendDialog).
import type { CachedMessage, PublishSummary, QueueRecord, StagedAction, StagedActionType } from '../../bridge/records';
import { useStableObject } from '../../hooks/useStableObject';
import type { ToastControls } from '../../hooks/useToast';
import { useSendDialog, type SendDialogState } from './useSendDialog';
import { useStagedActions } from './useStagedActions';
import { useStagingChanges } from './useStagingChanges';

export interface Staging {
  /** The selected queue's staged actions, in the order the core listed them. */
  stagedActions: StagedAction[];
  stagedByMessageId: Map<string, StagedAction>;
  stagedCountByQueueId: Record<string, number>;
  stageSingleAction?(type: 'delete' | 'send', messageId: string): void;
  stageSelected?(type: 'delete' | 'send'): void;
  stageEditSend?(detail: CachedMessage): void;
  removeAction?(action: StagedAction): void;
  refresh(): Promise<void>;
}

/** The whole controller, as the connected workspace holds it. */
export interface StagingController extends Staging {
  stageSingleAction(type: 'delete' | 'send', messageId: string): void;
  stageSelected(type: StagedActionType): void;
  stageEditSend(detail: CachedMessage): void;
  removeAction(action: StagedAction): Promise<void>;
  clearActions(): Promise<void>;
  /** Publishes the selected queue's actions; rejects with the refusal when the run is refused. */
  publishActions(): Promise<PublishSummary>;
  sendDialog: SendDialogState;
}

export interface StagingInputs {
  /** The message list's selection, in the order the messages were ticked. */
  selectedMessageIds: Iterable<string>;
  toast: Pick<ToastControls, 'showToast' | 'showCommandError'>;
  /** The queue's messages changed: the list back to its top, queried again, statistics reloaded. */
  onMessagesChanged(queueId: string): unknown;
}

/** The selected queue's staged action count (0 without a queue). */
export function stagedCountOf(staging: Pick<Staging, 'stagedCountByQueueId'>, queue: QueueRecord | null): number {
  return queue ? (staging.stagedCountByQueueId[queue.id] ?? 0) : 0;
}

export function useStaging(selectedQueue: QueueRecord | null, inputs: StagingInputs): StagingController {
  const { stagedActions, stagedByMessageId, stagedCountByQueueId, refresh } = useStagedActions(selectedQueue);
  const { sendDialog, openSendDialog, stageEditSend } = useSendDialog({ selectedQueue, stagedActions, toast: inputs.toast, refresh });
  const { stageSingleAction, stageSelected, removeAction, clearActions, publishActions } = useStagingChanges({
    selectedQueue,
    stagedActions,
    selectedMessageIds: inputs.selectedMessageIds,
    toast: inputs.toast,
    onMessagesChanged: inputs.onMessagesChanged,
    refresh,
    openSendDialog,
  });

  return useStableObject({
    stagedActions,
    stagedByMessageId,
    stagedCountByQueueId,
    refresh,
    stageSingleAction,
    stageSelected,
    stageEditSend,
    removeAction,
    clearActions,
    publishActions,
    sendDialog,
  });
}
