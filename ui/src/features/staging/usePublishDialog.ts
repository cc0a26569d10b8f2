// The publish dialog's state: open or not, a run going on, the last run's result or error, and the
// run's progress from "publish-progress". It lives with the workspace rather than the dialog, so a
// run that ends while the dialog is closed (or the Staged workspace is not shown) keeps its answer
// for the next opening.
import { useCallback, useMemo, useState } from 'react';
import { PUBLISH_PROGRESS_EVENT } from '../../bridge/events';
import type { PublishProgress, PublishSummary, QueueRecord } from '../../bridge/records';
import { isInsideShell } from '../../bridge/transport';
import { useEventSubscription } from '../../hooks/useEventSubscription';
import { commandErrorText } from '../../lib/errors';
import { progressPercent } from './publishState';
import { useLatest } from '../../hooks/useLatest';

export interface PublishDialogState {
  isOpen: boolean;
  isPublishing: boolean;
  result: PublishSummary | null;
  /** Whole percentage, 0 to 100. */
  progress: number;
  errorText: string | null;
  open(): void;
  /** Closes and forgets the result, the progress and the error; a running publish goes on. */
  close(): void;
  publish(): Promise<void>;
}

export interface PublishDialogArgs {
  selectedQueue: QueueRecord | null;
  /** Runs the selected queue's publish; rejects with the refusal. */
  publishActions(): Promise<PublishSummary>;
}

export function usePublishDialog({ selectedQueue, publishActions }: PublishDialogArgs): PublishDialogState {
  const [isOpen, setIsOpen] = useState(false);
  const [isPublishing, setIsPublishing] = useState(false);
  const [result, setResult] = useState<PublishSummary | null>(null);
  const [progress, setProgress] = useState(0);
  const [errorText, setErrorText] = useState<string | null>(null);
  const latest = useLatest({ selectedQueue, publishActions });

  const open = useCallback(() => setIsOpen(true), []);
  const close = useCallback(() => {
    setIsOpen(false);
    setResult(null);
    setProgress(0);
    setErrorText(null);
  }, []);

  const publish = useCallback(async () => {
    setIsPublishing(true);
    setProgress(0);
    setErrorText(null);
    try {
      const summary = await latest.current.publishActions();
      setResult(summary);
      setProgress(100);
    } catch (refusal) {
      console.error('Failed to publish staged actions:', refusal);
      setErrorText(commandErrorText(refusal, 'Failed to publish staged actions'));
    } finally {
      setIsPublishing(false);
    }
  }, [latest]);

  // Events of other queues (a run started before another queue was chosen) are not this run's.
  const queueId = selectedQueue?.id ?? null;
  useEventSubscription<PublishProgress>(
    PUBLISH_PROGRESS_EVENT,
    (payload) => {
      if (payload?.queue_id === latest.current.selectedQueue?.id) setProgress(progressPercent(payload));
    },
    'Failed to listen for publish progress:',
    isOpen && queueId !== null && isInsideShell(),
  );

  return useMemo(
    () => ({ isOpen, isPublishing, result, progress, errorText, open, close, publish }),
    [isOpen, isPublishing, result, progress, errorText, open, close, publish],
  );
}
