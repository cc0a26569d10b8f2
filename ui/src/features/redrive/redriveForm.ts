// The redrive dialog's pure rules: the destination choice, the rate field and the running task.
import type { MessageMoveTask, QueueRecord } from '../../bridge/records';
import type { SelectOption } from '../../components/ui/Select';

/** The destination choice that lets SQS move each message back to the queue it came from. */
export const ORIGINAL_DESTINATION = 'original';
export const ORIGINAL_DESTINATION_LABEL = 'Original source queue(s) — AWS default';

export const RATE_MIN = 1;
export const RATE_MAX = 500;
export const RATE_ERROR = 'Enter a whole number from 1 to 500.';

/** The rate as typed: valid or not, and the number to send (null for an empty field). */
export interface ParsedRate {
  valid: boolean;
  rate: number | null;
}

/** An empty field means no rate; anything else must be a whole number from 1 to 500. */
export function parseRate(text: string): ParsedRate {
  if (text.trim() === '') return { valid: true, rate: null };
  const value = Number(text);
  if (!Number.isInteger(value) || value < RATE_MIN || value > RATE_MAX) return { valid: false, rate: null };
  return { valid: true, rate: value };
}

/** The queues a redrive may target: the listed queues of the source's type, the source left out. */
export function destinationQueues(source: QueueRecord, available: readonly QueueRecord[]): QueueRecord[] {
  return available.filter((queue) => queue.id !== source.id && queue.queue_type === source.queue_type);
}

/** The destination choice's options: the original sources first, then each destination by name. */
export function destinationOptions(destinations: readonly QueueRecord[]): SelectOption[] {
  return [
    { key: ORIGINAL_DESTINATION, label: ORIGINAL_DESTINATION_LABEL },
    ...destinations.map((queue) => ({ key: queue.id, label: queue.name })),
  ];
}

/** The first task that is still moving messages, if any. */
export function runningTask(tasks: readonly MessageMoveTask[]): MessageMoveTask | null {
  return tasks.find((task) => task.status === 'RUNNING') ?? null;
}

/** "12 moved", or "12 moved / 40 queued at start" when SQS said how many there were to move. */
export function taskProgressText(task: MessageMoveTask): string {
  const moved = `${task.approximate_number_of_messages_moved.toLocaleString()} moved`;
  const total = task.approximate_number_of_messages_to_move;
  return total === null || total === undefined ? moved : `${moved} / ${total.toLocaleString()} queued at start`;
}
