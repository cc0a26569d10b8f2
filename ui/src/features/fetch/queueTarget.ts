// The queue as the fetch and live tail commands name it.
import type { QueueTarget } from '../../bridge/commands';
import type { QueueRecord } from '../../bridge/records';

export function targetOf(queue: QueueRecord): QueueTarget {
  return { queue_id: queue.id, queue_name: queue.name, queue_url: queue.url, region: queue.region };
}
