// The selected queue, kept by URL: a URL that is no longer listed clears it. Selecting another
// queue stops the live tail first, since the tail follows the selected queue only.
import { useCallback, useEffect, useMemo, useState } from 'react';
import type { QueueRecord } from '../../bridge/records';
import { useLatest } from '../../hooks/useLatest';

export interface LiveTailControl {
  isLiveTailing: boolean;
  stopLiveTail(): Promise<boolean>;
}

export interface QueueSelection {
  /** By URL; a new object when its record is replaced. */
  selectedQueue: QueueRecord | null;
  /** Stops the live tail first (when another queue is followed), then selects. */
  selectQueue(queue: QueueRecord): Promise<void>;
}

export interface QueueSelectionArgs {
  summaries: QueueRecord[];
  liveTail: LiveTailControl;
  onSelectionChanged(queue: QueueRecord): void;
}

export function useQueueSelection({ summaries, liveTail, onSelectionChanged }: QueueSelectionArgs): QueueSelection {
  const latest = useLatest({ liveTail, onSelectionChanged });
  const [selectedUrl, setSelectedUrl] = useState<string | null>(null);
  // Also set at once when a queue is chosen, before the render that follows.
  const selectedUrlRef = useLatest(selectedUrl);
  const selectedQueue = useMemo(
    () => (selectedUrl === null ? null : (summaries.find((summary) => summary.url === selectedUrl) ?? null)),
    [summaries, selectedUrl],
  );
  useEffect(() => {
    if (selectedUrl !== null && selectedQueue === null) setSelectedUrl(null);
  }, [selectedUrl, selectedQueue]);

  const selectQueue = useCallback(
    async (queue: QueueRecord) => {
      const { liveTail: tail } = latest.current;
      const current = selectedUrlRef.current;
      if (current !== null && current !== queue.url && tail.isLiveTailing) {
        // The live tail follows the selected queue only: it stops before another is selected, and a
        // failed stop keeps the selection where it is.
        if (!(await tail.stopLiveTail())) return;
      }
      if (selectedUrlRef.current === queue.url) return;
      selectedUrlRef.current = queue.url;
      setSelectedUrl(queue.url);
      latest.current.onSelectionChanged(queue);
    },
    [latest, selectedUrlRef],
  );

  return { selectedQueue, selectQueue };
}
