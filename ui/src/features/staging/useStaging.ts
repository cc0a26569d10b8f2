// The staged actions as the workspace shows them: the selected queue's actions by message id, and
// the number of actions of every queue. The list is read again when the selected queue changes and
// whenever `refresh` is called; there is no event for staged actions.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { listStagedActions } from '../../bridge/commands';
import type { CachedMessage, QueueRecord, StagedAction } from '../../bridge/records';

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

export function countByQueue(actions: StagedAction[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const action of actions) counts[action.queue_id] = (counts[action.queue_id] ?? 0) + 1;
  return counts;
}

/** The selected queue's staged action count (0 without a queue). */
export function stagedCountOf(staging: Pick<Staging, 'stagedCountByQueueId'>, queue: QueueRecord | null): number {
  return queue ? (staging.stagedCountByQueueId[queue.id] ?? 0) : 0;
}

export function useStaging(selectedQueue: QueueRecord | null): Staging {
  const [stagedActions, setStagedActions] = useState<StagedAction[]>([]);
  const [stagedCountByQueueId, setStagedCountByQueueId] = useState<Record<string, number>>({});
  const selectedId = selectedQueue?.id ?? null;
  const selectedIdRef = useRef(selectedId);
  selectedIdRef.current = selectedId;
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

  const refresh = useCallback(() => refreshFor(selectedIdRef.current), [refreshFor]);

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

  const stagedByMessageId = useMemo(
    () => new Map(stagedActions.map((action) => [action.message_id, action])),
    [stagedActions],
  );

  return useMemo(
    () => ({ stagedActions, stagedByMessageId, stagedCountByQueueId, refresh }),
    [stagedActions, stagedByMessageId, stagedCountByQueueId, refresh],
  );
}
