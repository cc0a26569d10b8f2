// Loads what the topology dialog draws: the queues that dead-letter into the queue, and the live
// details of the queue and of each of them, all asked at once. A refused call leaves the load
// partial (what arrived is kept); a load overtaken by a newer one, or by the dialog's closing, is
// dropped.
import { useEffect, useState } from 'react';
import { getQueueDetails, listDeadLetterSourceQueues } from '../../bridge/commands';
import type { QueueRecord } from '../../bridge/records';
import { distinctSourceUrls } from '../../lib/queueUrls';
import { EMPTY_TOPOLOGY_DATA, type TopologyData } from './topology';

const PARTIAL_LOAD_ERROR = 'Some queue topology details could not be loaded.';
const LOAD_FAILED_ERROR = 'Failed to load queue topology details.';

export interface TopologyLoad {
  data: TopologyData;
  isLoading: boolean;
  loadError: string | null;
}

const IDLE: TopologyLoad = { data: EMPTY_TOPOLOGY_DATA, isLoading: false, loadError: null };

/** One load of the queue's topology; a refused call marks it partial instead of failing it. */
async function loadTopology(queue: QueueRecord): Promise<{ data: TopologyData; partial: boolean }> {
  let partial = false;
  let listed: string[] = [];
  try {
    listed = await listDeadLetterSourceQueues(queue.url, queue.region);
  } catch (refusal) {
    console.error('Failed to list dead-letter source queues:', refusal);
    partial = true;
  }
  const sourceUrls = distinctSourceUrls(listed, queue.url);
  const settled = await Promise.allSettled([queue.url, ...sourceUrls].map((url) => getQueueDetails(url, queue.region)));
  const loaded = settled.map((outcome) => {
    if (outcome.status === 'fulfilled') return outcome.value;
    console.error('Failed to load queue details:', outcome.reason);
    partial = true;
    return null;
  });
  const sourceDetails: Record<string, QueueRecord> = {};
  sourceUrls.forEach((url, index) => {
    const details = loaded[index + 1];
    if (details) sourceDetails[url] = details;
  });
  return { data: { details: loaded[0] ?? null, sourceUrls, sourceDetails }, partial };
}

/** The topology of `queue` while `open`; loaded again when the queue's record changes. */
export function useTopology(queue: QueueRecord | null, open: boolean): TopologyLoad {
  const [load, setLoad] = useState<TopologyLoad>(IDLE);

  useEffect(() => {
    if (!open || queue === null) {
      setLoad(IDLE);
      return;
    }
    let abandoned = false;
    setLoad({ ...IDLE, isLoading: true });
    loadTopology(queue).then(
      ({ data, partial }) => {
        if (!abandoned) setLoad({ data, isLoading: false, loadError: partial ? PARTIAL_LOAD_ERROR : null });
      },
      (failure: unknown) => {
        console.error('Failed to load queue topology:', failure);
        const message = failure instanceof Error && failure.message !== '' ? failure.message : LOAD_FAILED_ERROR;
        if (!abandoned) setLoad({ ...IDLE, loadError: message });
      },
    );
    return () => {
      abandoned = true;
    };
  }, [queue, open]);

  return load;
}
