// What a finished fetch tells the user, and the limits of the fetch fields.
import type { FetchMessagesResponse } from '../../bridge/records';
import type { ToastVariant } from '../../hooks/useToast';
import { commandErrorText } from '../../lib/errors';

export const MAX_FETCH_COUNT = 10_000;
export const MAX_VISIBILITY_MINUTES = 720;
export const INVALID_COUNT_MESSAGE = 'Enter a message count between 1 and 10,000';

/** A field's entry read as a base-10 integer, or 0 when it does not read as one. */
export function readWholeNumber(entry: string): number {
  const value = Number.parseInt(entry, 10);
  return Number.isNaN(value) ? 0 : value;
}

export function isValidFetchCount(count: number): boolean {
  return Number.isInteger(count) && count >= 1 && count <= MAX_FETCH_COUNT;
}

export interface ResultToast {
  message: string;
  variant: ToastVariant;
}

/** The toast for a fetch's result, or null when it ended as asked (count reached, queue empty). */
export function fetchResultToast(result: FetchMessagesResponse): ResultToast | null {
  const one = result.persisted_count === 1;
  const saved = `${result.persisted_count.toLocaleString()} ${one ? 'message delivery' : 'message deliveries'}`;
  switch (result.stop_reason) {
    case 'held_messages_block_further_receive':
      return {
        variant: 'warning',
        message:
          `SQS would not return more messages while Ombrel still holds ${saved}. ` +
          'Common on FIFO queues, where in-flight messages lock the rest of their group.',
      };
    case 'payload_limit_reached':
      return { variant: 'warning', message: `Download safety limit reached after saving ${saved}.` };
    case 'cancelled':
      return { variant: 'warning', message: `Fetch canceled after saving ${saved}.` };
    case 'failed': {
      const reason = commandErrorText(result.error, 'Fetch failed').replace(/[.!?]+$/, '');
      return {
        variant: 'error',
        message: `${reason}. ${saved} ${one ? 'was' : 'were'} saved before the fetch stopped.`,
      };
    }
    default:
      return null;
  }
}
