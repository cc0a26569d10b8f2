// What the staging controller does for the send message dialog: it keeps whether the originals may
// be deleted (the program must still hold every message in flight) and stages the dialog's values.
import { useEffect, useState } from 'react';
import { getLiveMessageStatus, upsertStagedActions } from '../../bridge/commands';
import type { QueueRecord } from '../../bridge/records';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import {
  availabilityFromStatuses,
  buildSendRequests,
  type DeleteOriginalAvailability,
  type SendMode,
  type SendValues,
} from './sendForm';

interface CheckResult {
  key: string;
  availability: DeleteOriginalAvailability;
}

/**
 * "checking" from the moment the dialog opens (or its queue or messages change while open) until
 * `get_live_message_status` answers; "unavailable" while closed, without a queue URL or messages,
 * and when the check fails. The check runs once per opening; late answers are dropped.
 */
export function useDeleteOriginalAvailability(
  isOpen: boolean,
  queueUrl: string | null | undefined,
  messageIds: string[],
): DeleteOriginalAvailability {
  const key = isOpen && queueUrl && messageIds.length > 0 ? JSON.stringify([queueUrl, messageIds]) : null;
  const [result, setResult] = useState<CheckResult | null>(null);
  const requests = useLatestRequest();

  useEffect(() => {
    const request = requests.begin();
    if (key === null) {
      // Forget the last answer, so that opening again checks again.
      setResult(null);
      return;
    }
    const [url, ids] = JSON.parse(key) as [string, string[]];
    getLiveMessageStatus(url, ids).then(
      (statuses) => {
        if (requests.isLatest(request)) setResult({ key, availability: availabilityFromStatuses(statuses, ids) });
      },
      (refusal: unknown) => {
        console.error('Failed to check live receipt status:', refusal);
        if (requests.isLatest(request)) setResult({ key, availability: 'unavailable' });
      },
    );
  }, [key, requests]);

  if (key === null) return 'unavailable';
  return result?.key === key ? result.availability : 'checking';
}

export interface StageSendArgs {
  sourceQueue: QueueRecord | null;
  mode: SendMode;
  messageIds: string[];
  values: SendValues;
  showCommandError(refusal: unknown, fallback: string): void;
}

/**
 * Stages one action per message through the batch command (so one refusal stages nothing) and
 * answers whether it succeeded; a refusal is logged and shown. The caller refreshes its staged
 * state and forgets the dialog's messages on success.
 */
export async function stageSendActions({
  sourceQueue,
  mode,
  messageIds,
  values,
  showCommandError,
}: StageSendArgs): Promise<boolean> {
  if (!sourceQueue || messageIds.length === 0) return false;
  try {
    await upsertStagedActions(buildSendRequests(sourceQueue, mode, messageIds, values));
    return true;
  } catch (refusal) {
    console.error('Failed to stage send actions:', refusal);
    showCommandError(refusal, 'Failed to stage send actions');
    return false;
  }
}
