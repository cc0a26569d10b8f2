// The staging controller: the selected queue's staged actions, the number of actions of every
// queue, the staging operations of the message list, the inspector and the Staged workspace, and
// the send message dialog's state. The list is read again when the selected queue changes and after
// each change the page makes; there is no event for staged actions.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  clearStagedActions,
  listDeadLetterSourceQueues,
  listStagedActions,
  publishStagedActions,
  removeStagedAction,
  upsertStagedAction,
  upsertStagedActions,
} from '../../bridge/commands';
import type {
  CachedMessage,
  PublishSummary,
  QueueRecord,
  StagedAction,
  StagedActionType,
  UpsertStagedActionRequest,
} from '../../bridge/records';
import type { ToastControls } from '../../hooks/useToast';
import { requestConfirmation } from '../../lib/confirm';
import { stageSendActions, useDeleteOriginalAvailability, type DeleteOriginalAvailability, type SendMode, type SendValues } from '../send';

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

/** What the send message dialog shows and does while the controller holds it. */
export interface SendDialogState {
  isOpen: boolean;
  mode: SendMode;
  messageIds: string[];
  editMessage: CachedMessage | null;
  stagedEdit: StagedAction | null;
  deleteOriginalAvailability: DeleteOriginalAvailability;
  /** The URLs of the queues whose dead-letter queue is the selected queue. */
  sourceQueueUrls: string[];
  changeOpen(open: boolean): void;
  submit(values: SendValues): Promise<boolean>;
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

export const EMPTY_PUBLISH_SUMMARY: PublishSummary = { total: 0, success: 0, failed: 0, details: [] };

export function countByQueue(actions: StagedAction[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const action of actions) counts[action.queue_id] = (counts[action.queue_id] ?? 0) + 1;
  return counts;
}

/** The selected queue's staged action count (0 without a queue). */
export function stagedCountOf(staging: Pick<Staging, 'stagedCountByQueueId'>, queue: QueueRecord | null): number {
  return queue ? (staging.stagedCountByQueueId[queue.id] ?? 0) : 0;
}

/** A delete of one message of the queue. */
export function deleteRequest(queue: QueueRecord, messageId: string): UpsertStagedActionRequest {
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

export const clearActionsQuestion = (count: number, queueName: string) =>
  `Clear ${count.toLocaleString()} staged action${count === 1 ? '' : 's'} for "${queueName}"?`;

interface SendDialogContent {
  mode: SendMode;
  messageIds: string[];
  editMessage: CachedMessage | null;
  stagedEdit: StagedAction | null;
}

const CLOSED_SEND_DIALOG: SendDialogContent = { mode: 'send', messageIds: [], editMessage: null, stagedEdit: null };

/** The queues whose dead-letter queue is the selected one; a late answer is dropped. */
function useSourceQueueUrls(selectedQueue: QueueRecord | null): string[] {
  const [answer, setAnswer] = useState<{ url: string; urls: string[] } | null>(null);
  const url = selectedQueue?.url ?? null;
  const region = selectedQueue?.region ?? null;
  useEffect(() => {
    setAnswer(null);
    if (url === null || region === null) return;
    let current = true;
    listDeadLetterSourceQueues(url, region).then(
      (urls) => {
        if (current) setAnswer({ url, urls: Array.isArray(urls) ? urls : [] });
      },
      (refusal: unknown) => console.error('Failed to resolve redrive source queue:', refusal),
    );
    return () => {
      current = false;
    };
  }, [url, region]);
  return useMemo(() => (answer !== null && answer.url === url ? answer.urls : []), [answer, url]);
}

export function useStaging(selectedQueue: QueueRecord | null, inputs: StagingInputs): StagingController {
  const [stagedActions, setStagedActions] = useState<StagedAction[]>([]);
  const [stagedCountByQueueId, setStagedCountByQueueId] = useState<Record<string, number>>({});
  const [sendModalOpen, setSendModalOpen] = useState(false);
  const [sendContent, setSendContent] = useState<SendDialogContent>(CLOSED_SEND_DIALOG);
  const selectedId = selectedQueue?.id ?? null;
  // The operations run with the inputs of the moment they are called.
  const latest = useRef({ selectedQueue, inputs, stagedActions, sendContent });
  latest.current = { selectedQueue, inputs, stagedActions, sendContent };
  const sequence = useRef(0);
  const alive = useRef(true);

  const refreshFor = useCallback(async (queueId: string | null) => {
    const request = ++sequence.current;
    const stale = () => !alive.current || sequence.current !== request;
    try {
      const actions = await listStagedActions();
      if (stale()) return;
      const list = Array.isArray(actions) ? actions : [];
      setStagedCountByQueueId(countByQueue(list));
      setStagedActions(queueId === null ? [] : list.filter((action) => action.queue_id === queueId));
    } catch (refusal) {
      console.error('Failed to load staged actions:', refusal);
      if (stale()) return;
      setStagedCountByQueueId({});
      setStagedActions([]);
    }
  }, []);

  const refresh = useCallback(() => refreshFor(latest.current.selectedQueue?.id ?? null), [refreshFor]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (selectedId === null) {
      // Without a queue there is nothing to show; the other queues' counts stay as they were.
      sequence.current += 1;
      setStagedActions([]);
      return;
    }
    void refreshFor(selectedId);
  }, [selectedId, refreshFor]);

  const change = useCallback(
    (run: () => Promise<unknown>, fallback: string) =>
      changeThenRefresh(run, fallback, latest.current.inputs.toast.showCommandError, refresh),
    [refresh],
  );

  const openSendDialog = useCallback((content: SendDialogContent) => {
    setSendContent(content);
    setSendModalOpen(true);
  }, []);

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
    [change, openSendDialog],
  );

  const stageSelected = useCallback(
    (type: StagedActionType) => {
      const { selectedQueue: queue, inputs: current } = latest.current;
      if (!queue) return;
      const messageIds = [...current.selectedMessageIds];
      if (messageIds.length === 0) {
        current.toast.showToast('Select one or more messages first', 'error');
        return;
      }
      if (type === 'edit_send') {
        current.toast.showToast('Edit & Send is available for one message at a time');
        return;
      }
      if (type === 'send') {
        openSendDialog({ mode: 'send', messageIds, editMessage: null, stagedEdit: null });
        return;
      }
      void change(() => upsertStagedActions(messageIds.map((id) => deleteRequest(queue, id))), 'Failed to stage bulk actions');
    },
    [change, openSendDialog],
  );

  const stageEditSend = useCallback(
    (detail: CachedMessage) => {
      const stagedEdit =
        latest.current.stagedActions.find((action) => action.message_id === detail.message_id && action.action_type === 'edit_send') ??
        null;
      openSendDialog({ mode: 'edit_send', messageIds: [detail.message_id], editMessage: detail, stagedEdit });
    },
    [openSendDialog],
  );

  const changeSendModalOpen = useCallback((open: boolean) => {
    setSendModalOpen(open);
    if (!open) setSendContent((content) => ({ ...content, messageIds: [], editMessage: null, stagedEdit: null }));
  }, []);

  const submitSend = useCallback(
    async (values: SendValues) => {
      const { selectedQueue: queue, inputs: current, sendContent: content } = latest.current;
      const staged = await stageSendActions({
        sourceQueue: queue,
        mode: content.mode,
        messageIds: content.messageIds,
        values,
        showCommandError: current.toast.showCommandError,
      });
      if (!staged) return false;
      await refresh();
      setSendContent((now) => ({ ...now, messageIds: [], editMessage: null }));
      return true;
    },
    [refresh],
  );

  const removeAction = useCallback(
    (action: StagedAction) =>
      change(() => removeStagedAction(action.queue_id, action.message_id), 'Failed to remove staged action'),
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
      latest.current.inputs.toast.showToast('Failed to clear staged actions', 'error');
      return;
    }
    await refresh();
  }, [refresh]);

  const publishActions = useCallback(async () => {
    const queue = latest.current.selectedQueue;
    if (!queue) return EMPTY_PUBLISH_SUMMARY;
    // Whatever the run's outcome, some of the queue's messages and actions may have changed.
    const afterRun = async () => {
      try {
        await latest.current.inputs.onMessagesChanged(queue.id);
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
  }, [refresh]);

  const sourceQueueUrls = useSourceQueueUrls(selectedQueue);
  const deleteOriginalAvailability = useDeleteOriginalAvailability(sendModalOpen, selectedQueue?.url, sendContent.messageIds);

  const stagedByMessageId = useMemo(
    () => new Map(stagedActions.map((action) => [action.message_id, action])),
    [stagedActions],
  );

  const sendDialog = useMemo<SendDialogState>(
    () => ({
      isOpen: sendModalOpen,
      ...sendContent,
      deleteOriginalAvailability,
      sourceQueueUrls,
      changeOpen: changeSendModalOpen,
      submit: submitSend,
    }),
    [sendModalOpen, sendContent, deleteOriginalAvailability, sourceQueueUrls, changeSendModalOpen, submitSend],
  );

  return useMemo(
    () => ({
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
    }),
    [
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
    ],
  );
}
