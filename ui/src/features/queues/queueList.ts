// The queue list's pure rules: merging listings and hydrated summaries, the dead-letter rule,
// filtering and grouping for the rail, and shortened display names.
import type { QueueRecord } from '../../bridge/records';

/** Fields that a new listing always brings; every other field of a known queue is kept. */
const LISTING_FIELDS = ['id', 'name', 'url', 'region', 'queue_type'] as const;

/**
 * The summaries for a new listing, in listed order: a known URL keeps its summary with the listing's
 * identity fields, a new URL enters as listed, and URLs no longer listed are dropped.
 */
export function mergeListing(previous: readonly QueueRecord[], listed: readonly QueueRecord[]): QueueRecord[] {
  const byUrl = new Map(previous.map((summary) => [summary.url, summary]));
  return listed.map((record) => {
    const known = byUrl.get(record.url);
    if (!known) return record;
    const merged: QueueRecord = { ...known };
    for (const field of LISTING_FIELDS) (merged as Record<string, unknown>)[field] = record[field];
    return merged;
  });
}

/**
 * Merges a hydrated summary into the listed queue with its URL: every field that is present and not
 * the empty text replaces the known one (null included). A URL that is not listed changes nothing,
 * and the same array comes back.
 */
export function mergeSummary(summaries: readonly QueueRecord[], url: string, summary: QueueRecord): QueueRecord[] {
  const index = summaries.findIndex((known) => known.url === url);
  if (index < 0) return summaries as QueueRecord[];
  const merged: Record<string, unknown> = { ...summaries[index] };
  for (const [field, value] of Object.entries(summary)) {
    if (value !== undefined && value !== '') merged[field] = value;
  }
  const next = [...summaries];
  next[index] = merged as QueueRecord;
  return next;
}

/** The names of the region's dead-letter queues: every `dead_letter_queue` any summary names. */
export function deadLetterNames(summaries: readonly QueueRecord[]): Set<string> {
  const names = new Set<string>();
  for (const summary of summaries) {
    if (summary.dead_letter_queue) names.add(summary.dead_letter_queue);
  }
  return names;
}

export type QueueTypeFilter = 'all' | 'standard' | 'fifo' | 'dlq';

export interface QueueGroup {
  label: 'Standard' | 'FIFO' | 'Dead-letter';
  queues: QueueRecord[];
}

/**
 * The queues that pass the name and type filters, grouped "Standard", "FIFO" and "Dead-letter", each
 * in listed order; empty groups are left out. A dead-letter queue passes the standard or FIFO filter
 * by its type but is always shown under "Dead-letter".
 */
export function groupQueues(
  summaries: readonly QueueRecord[],
  filterText: string,
  typeFilter: QueueTypeFilter,
  isDeadLetterQueue: (name: string) => boolean,
): QueueGroup[] {
  const needle = filterText.trim().toLowerCase();
  const groups: QueueGroup[] = [
    { label: 'Standard', queues: [] },
    { label: 'FIFO', queues: [] },
    { label: 'Dead-letter', queues: [] },
  ];
  for (const queue of summaries) {
    if (!queue.name.toLowerCase().includes(needle)) continue;
    const isDeadLetter = isDeadLetterQueue(queue.name);
    const isFifo = queue.queue_type === 'FIFO';
    if (typeFilter === 'standard' && queue.queue_type !== 'Standard') continue;
    if (typeFilter === 'fifo' && !isFifo) continue;
    if (typeFilter === 'dlq' && !isDeadLetter) continue;
    groups[isDeadLetter ? 2 : isFifo ? 1 : 0]!.queues.push(queue);
  }
  return groups.filter((group) => group.queues.length > 0);
}

const MAX_WHOLE_NAME = 38;

/**
 * The name as the rail shows it: whole up to 38 characters; a longer dead-letter name ("-dlq" at the
 * end) keeps its head and its distinguishing tail around "..."; other long names are left for the
 * view to cut at the end.
 */
export function displayQueueName(name: string): string {
  if (name.length <= MAX_WHOLE_NAME || !name.toLowerCase().endsWith('-dlq')) return name;
  return `${name.slice(0, 24)}...${name.slice(-10)}`;
}
