// Queues known by their URLs.
import type { QueueRecord } from '../bridge/records';

/** The listed source URLs without duplicates and without the queue's own URL, in their order. */
export function distinctSourceUrls(urls: readonly string[], ownUrl: string): string[] {
  return [...new Set(urls)].filter((url) => url !== ownUrl);
}

/** A queue known only by its URL: named by the URL's last segment, typed by its ".fifo" ending. */
export function queueFromUrl(url: string, region: string): QueueRecord {
  const name = url.slice(url.lastIndexOf('/') + 1);
  return {
    id: '',
    name,
    url,
    region,
    queue_type: name.endsWith('.fifo') ? 'FIFO' : 'Standard',
    approximate_message_count: null,
    visibility_timeout: null,
    message_retention_period: null,
    dead_letter_queue: null,
    queue_arn: null,
  };
}
