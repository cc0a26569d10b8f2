// The staged actions as the page last read them: the selected queue's, and the number of actions of
// every queue. The list is read again when the selected queue changes and whenever the page changed
// it; there is no event for staged actions. A read that a newer one overtook changes nothing.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { listStagedActions } from '../../bridge/commands';
import type { QueueRecord, StagedAction } from '../../bridge/records';
import { useLatest } from '../../hooks/useLatest';
import { useLatestRequest } from '../../hooks/useLatestRequest';

export interface StagedActions {
  /** The selected queue's staged actions, in the order the core listed them. */
  stagedActions: StagedAction[];
  stagedByMessageId: Map<string, StagedAction>;
  stagedCountByQueueId: Record<string, number>;
  /** Reads the list again for the selected queue. */
  refresh(): Promise<void>;
}

function countByQueue(actions: StagedAction[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const action of actions) counts[action.queue_id] = (counts[action.queue_id] ?? 0) + 1;
  return counts;
}

export function useStagedActions(selectedQueue: QueueRecord | null): StagedActions {
  const [stagedActions, setStagedActions] = useState<StagedAction[]>([]);
  const [stagedCountByQueueId, setStagedCountByQueueId] = useState<Record<string, number>>({});
  const selectedId = selectedQueue?.id ?? null;
  const latestQueue = useLatest(selectedQueue);
  const reads = useLatestRequest();

  const refreshFor = useCallback(
    async (queueId: string | null) => {
      const read = reads.begin();
      try {
        const actions = await listStagedActions();
        if (!reads.isLatest(read)) return;
        const list = Array.isArray(actions) ? actions : [];
        setStagedCountByQueueId(countByQueue(list));
        setStagedActions(queueId === null ? [] : list.filter((action) => action.queue_id === queueId));
      } catch (refusal) {
        console.error('Failed to load staged actions:', refusal);
        if (!reads.isLatest(read)) return;
        setStagedCountByQueueId({});
        setStagedActions([]);
      }
    },
    [reads],
  );

  const refresh = useCallback(() => refreshFor(latestQueue.current?.id ?? null), [refreshFor, latestQueue]);

  useEffect(() => {
    if (selectedId === null) {
      // Without a queue there is nothing to show; the other queues' counts stay as they were.
      reads.dropAll();
      setStagedActions([]);
      return;
    }
    void refreshFor(selectedId);
  }, [selectedId, refreshFor, reads]);

  const stagedByMessageId = useMemo(
    () => new Map(stagedActions.map((action) => [action.message_id, action])),
    [stagedActions],
  );

  return { stagedActions, stagedByMessageId, stagedCountByQueueId, refresh };
}
