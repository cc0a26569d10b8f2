// The selected queue's cache statistics (cached count and newest cached time) for the footer and
// the list's empty states. An answer is kept only while the queue it was asked for is selected.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { getCacheStats } from '../../bridge/commands';
import type { CacheStats, QueueRecord } from '../../bridge/records';
import { useLatest } from '../../hooks/useLatest';

export interface CacheStatsState {
  stats: CacheStats | null;
  /** Asks the core again, for the given queue or the selected one. */
  reload(queueId?: string): Promise<void>;
  /** The queue's cache was emptied: no messages, never cached, without asking the core. */
  setCleared(): void;
  /** Forgets the statistics (another queue is being selected). */
  forget(): void;
}

export const CLEARED_CACHE_STATS: CacheStats = { message_count: 0, last_cached: null };

export function useCacheStats(selectedQueue: QueueRecord | null): CacheStatsState {
  const [stats, setStats] = useState<CacheStats | null>(null);
  const selectedId = selectedQueue?.id ?? null;
  const selectedIdRef = useLatest(selectedId);

  const reload = useCallback(async (queueId?: string) => {
    const asked = queueId ?? selectedIdRef.current;
    if (asked === null) return;
    try {
      const answer = await getCacheStats(asked);
      if (selectedIdRef.current === asked) setStats(answer);
    } catch (error) {
      console.error('Failed to load cache stats:', error);
    }
  }, [selectedIdRef]);

  const setCleared = useCallback(() => setStats(CLEARED_CACHE_STATS), []);
  const forget = useCallback(() => setStats(null), []);

  useEffect(() => {
    setStats(null);
    if (selectedId !== null) void reload(selectedId);
  }, [selectedId, reload]);

  return useMemo(() => ({ stats, reload, setCleared, forget }), [stats, reload, setCleared, forget]);
}
