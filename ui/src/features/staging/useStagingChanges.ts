// The changes the page makes to the selected queue's staged actions: staging deletes (sends open the
// send dialog), removing one action, clearing them all, and publishing them. Each change reads the
// list again once it is made.
import { useCallback } from 'react';
import {
  clearStagedActions,
  publishStagedActions,
  removeStagedAction,
  upsertStagedAction,
  upsertStagedActions,
} from '../../bridge/commands';
import type { PublishSummary, QueueRecord, StagedAction, StagedActionType, UpsertStagedActionRequest } from '../../bridge/records';
import { useLatest } from '../../hooks/useLatest';
import type { ToastControls } from '../../hooks/useToast';
import { requestConfirmation } from '../../lib/confirm';
import type { SendDialogContent } from './useSendDialog';

export interface StagingChanges {
  stageSingleAction(type: 'delete' | 'send', messageId: string): void;
  stageSelected(type: StagedActionType): void;
  removeAction(action: StagedAction): Promise<void>;
  clearActions(): Promise<void>;
  /** Publishes the selected queue's actions; rejects with the refusal when the run is refused. */
  publishActions(): Promise<PublishSummary>;
}

export interface StagingChangesArgs {
  selectedQueue: QueueRecord | null;
  stagedActions: StagedAction[];
  /** The message list's selection, in the order the messages were ticked. */
  selectedMessageIds: Iterable<string>;
  toast: Pick<ToastControls, 'showToast' | 'showCommandError'>;
  /** The queue's messages changed: the list back to its top, queried again, statistics reloaded. */
  onMessagesChanged(queueId: string): unknown;
  refresh(): Promise<void>;
  openSendDialog(content: SendDialogContent): void;
}

const EMPTY_PUBLISH_SUMMARY: PublishSummary = { total: 0, success: 0, failed: 0, details: [] };

/** A delete of one message of the queue. */
function deleteRequest(queue: QueueRecord, messageId: string): UpsertStagedActionRequest {
  return {
    queue_id: queue.id,
    queue_name: queue.name,
    queue_url: queue.url,
    queue_region: queue.region,
    message_id: messageId,
    action_type: 'delete',
    delete_original: false,
  };
}

/**
 * Runs a change of the staged actions, then reads them again. A refusal is logged and shown with
 * `fallback`, and nothing is read.
 */
export async function changeThenRefresh(
  run: () => Promise<unknown>,
  fallback: string,
  showCommandError: (refusal: unknown, fallback: string) => void,
  refresh: () => void | Promise<void>,
): Promise<void> {
  try {
    await run();
  } catch (refusal) {
    console.error(`${fallback}:`, refusal);
    showCommandError(refusal, fallback);
    return;
  }
  await refresh();
}

const clearActionsQuestion = (count: number, queueName: string) =>
  `Clear ${count.toLocaleString()} staged action${count === 1 ? '' : 's'} for "${queueName}"?`;

export function useStagingChanges(args: StagingChangesArgs): StagingChanges {
  const { refresh, openSendDialog } = args;
  // The operations run with the inputs of the moment they are called.
  const latest = useLatest(args);

  const change = useCallback(
    (run: () => Promise<unknown>, fallback: string) => changeThenRefresh(run, fallback, latest.current.toast.showCommandError, refresh),
    [latest, refresh],
  );

  const stageSingleAction = useCallback(
    (type: 'delete' | 'send', messageId: string) => {
      const queue = latest.current.selectedQueue;
      if (!queue) return;
      if (type === 'send') {
        openSendDialog({ mode: 'send', messageIds: [messageId], editMessage: null, stagedEdit: null });
        return;
      }
      void change(() => upsertStagedAction(deleteRequest(queue, messageId)), 'Failed to stage action');
    },
    [latest, change, openSendDialog],
  );

  const stageSelected = useCallback(
    (type: StagedActionType) => {
      const { selectedQueue: queue, selectedMessageIds, toast } = latest.current;
      if (!queue) return;
      const messageIds = [...selectedMessageIds];
      if (messageIds.length === 0) {
        toast.showToast('Select one or more messages first', 'error');
        return;
      }
      if (type === 'edit_send') {
        toast.showToast('Edit & Send is available for one message at a time');
        return;
      }
      if (type === 'send') {
        openSendDialog({ mode: 'send', messageIds, editMessage: null, stagedEdit: null });
        return;
      }
      void change(() => upsertStagedActions(messageIds.map((id) => deleteRequest(queue, id))), 'Failed to stage bulk actions');
    },
    [latest, change, openSendDialog],
  );

  const removeAction = useCallback(
    (action: StagedAction) => change(() => removeStagedAction(action.queue_id, action.message_id), 'Failed to remove staged action'),
    [change],
  );

  const clearActions = useCallback(async () => {
    const { selectedQueue: queue, stagedActions: actions } = latest.current;
    if (!queue) return;
    const confirmed = await requestConfirmation(clearActionsQuestion(actions.length, queue.name), {
      title: 'Clear Staged Actions',
      okLabel: 'Clear Actions',
      cancelLabel: 'Cancel',
    });
    if (!confirmed) return;
    try {
      await clearStagedActions(queue.id);
    } catch (refusal) {
      console.error('Failed to clear staged actions:', refusal);
      latest.current.toast.showToast('Failed to clear staged actions', 'error');
      return;
    }
    await refresh();
  }, [latest, refresh]);

  const publishActions = useCallback(async () => {
    const queue = latest.current.selectedQueue;
    if (!queue) return EMPTY_PUBLISH_SUMMARY;
    // Whatever the run's outcome, some of the queue's messages and actions may have changed.
    const afterRun = async () => {
      try {
        await latest.current.onMessagesChanged(queue.id);
      } catch (refusal) {
        console.error('Failed to refresh messages after publish:', refusal);
      }
      await refresh();
    };
    let summary: PublishSummary;
    try {
      summary = await publishStagedActions(queue.id);
    } catch (refusal) {
      await afterRun();
      throw refusal;
    }
    await afterRun();
    return summary;
  }, [latest, refresh]);

  return { stageSingleAction, stageSelected, removeAction, clearActions, publishActions };
}
