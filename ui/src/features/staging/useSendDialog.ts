// The send message dialog's state while the staging controller holds it: what it was opened for
// (sends of ticked messages, or an edit of one message, with its staged edit if any), whether
// "delete original" can be offered, and the queues whose dead-letter queue is the selected one.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { listDeadLetterSourceQueues } from '../../bridge/commands';
import type { CachedMessage, QueueRecord, StagedAction } from '../../bridge/records';
import { useLatest } from '../../hooks/useLatest';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import type { ToastControls } from '../../hooks/useToast';
import { stageSendActions, useDeleteOriginalAvailability, type DeleteOriginalAvailability, type SendMode, type SendValues } from '../send';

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

export interface SendDialogContent {
  mode: SendMode;
  messageIds: string[];
  editMessage: CachedMessage | null;
  stagedEdit: StagedAction | null;
}

export interface SendDialogControl {
  sendDialog: SendDialogState;
  openSendDialog(content: SendDialogContent): void;
  /** Opens the dialog to edit and send the message, with its staged edit when there is one. */
  stageEditSend(detail: CachedMessage): void;
}

export interface SendDialogArgs {
  selectedQueue: QueueRecord | null;
  stagedActions: StagedAction[];
  toast: Pick<ToastControls, 'showCommandError'>;
  /** Reads the staged actions again after the dialog staged its sends. */
  refresh(): Promise<void>;
}

const CLOSED_SEND_DIALOG: SendDialogContent = { mode: 'send', messageIds: [], editMessage: null, stagedEdit: null };

/** The queues whose dead-letter queue is the selected one; a late answer is dropped. */
function useSourceQueueUrls(selectedQueue: QueueRecord | null): string[] {
  const [answer, setAnswer] = useState<{ url: string; urls: string[] } | null>(null);
  const url = selectedQueue?.url ?? null;
  const region = selectedQueue?.region ?? null;
  const requests = useLatestRequest();
  useEffect(() => {
    const request = requests.begin();
    setAnswer(null);
    if (url === null || region === null) return;
    listDeadLetterSourceQueues(url, region).then(
      (urls) => {
        if (requests.isLatest(request)) setAnswer({ url, urls: Array.isArray(urls) ? urls : [] });
      },
      (refusal: unknown) => console.error('Failed to resolve redrive source queue:', refusal),
    );
  }, [url, region, requests]);
  return useMemo(() => (answer !== null && answer.url === url ? answer.urls : []), [answer, url]);
}

export function useSendDialog(args: SendDialogArgs): SendDialogControl {
  const { selectedQueue, refresh } = args;
  const [isOpen, setIsOpen] = useState(false);
  const [content, setContent] = useState<SendDialogContent>(CLOSED_SEND_DIALOG);
  // The operations run with the inputs of the moment they are called.
  const latest = useLatest({ ...args, content });

  const openSendDialog = useCallback((next: SendDialogContent) => {
    setContent(next);
    setIsOpen(true);
  }, []);

  const stageEditSend = useCallback(
    (detail: CachedMessage) => {
      const stagedEdit =
        latest.current.stagedActions.find((action) => action.message_id === detail.message_id && action.action_type === 'edit_send') ??
        null;
      openSendDialog({ mode: 'edit_send', messageIds: [detail.message_id], editMessage: detail, stagedEdit });
    },
    [latest, openSendDialog],
  );

  const changeOpen = useCallback((open: boolean) => {
    setIsOpen(open);
    if (!open) setContent((now) => ({ ...now, messageIds: [], editMessage: null, stagedEdit: null }));
  }, []);

  const submit = useCallback(
    async (values: SendValues) => {
      const { selectedQueue: queue, toast, content: shown } = latest.current;
      const staged = await stageSendActions({
        sourceQueue: queue,
        mode: shown.mode,
        messageIds: shown.messageIds,
        values,
        showCommandError: toast.showCommandError,
      });
      if (!staged) return false;
      await refresh();
      setContent((now) => ({ ...now, messageIds: [], editMessage: null }));
      return true;
    },
    [latest, refresh],
  );

  const sourceQueueUrls = useSourceQueueUrls(selectedQueue);
  const deleteOriginalAvailability = useDeleteOriginalAvailability(isOpen, selectedQueue?.url, content.messageIds);

  const sendDialog = useMemo<SendDialogState>(
    () => ({ isOpen, ...content, deleteOriginalAvailability, sourceQueueUrls, changeOpen, submit }),
    [isOpen, content, deleteOriginalAvailability, sourceQueueUrls, changeOpen, submit],
  );
  return { sendDialog, openSendDialog, stageEditSend };
}
