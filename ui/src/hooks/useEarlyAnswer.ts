// An answer asked ahead of the effect that uses it: a queue's selection asks what the queue's list
// needs in the click itself, before the render that follows. The answer is kept for one queue and
// taken once, by the first effect of that queue that looks for it: for the request it was asked
// for, or dropped when that effect asks something else. Its value, once it has come, can be read
// before that (a render may show it at once).
import { useRef } from 'react';

/** A kept answer: the promise, and its value once it has come (a refusal never counts as come). */
export interface Taken<T> {
  answer: Promise<T>;
  settled: { value: T } | null;
}

export interface EarlyAnswer<T> {
  /** Keeps the answer of `request` for `queueId`, in place of whatever was kept. */
  keep(queueId: string, request: string, answer: Promise<T>): void;
  /** The value kept for `queueId` and `request` when it has come, without taking it. */
  peek(queueId: string, request: string): { value: T } | null;
  /** The answer kept for `queueId` when it was asked for `request`; either way nothing stays kept for that queue. */
  take(queueId: string, request: string): Taken<T> | null;
}

interface Kept<T> extends Taken<T> {
  queueId: string;
  request: string;
}

function createEarlyAnswer<T>(): EarlyAnswer<T> {
  let kept: Kept<T> | null = null;
  return {
    keep: (queueId, request, answer) => {
      const entry: Kept<T> = { queueId, request, answer, settled: null };
      // An early answer that nothing takes (another request was asked, the core stopped it for a
      // newer one) is dropped without a word.
      answer.then(
        (value) => {
          entry.settled = { value };
        },
        () => undefined,
      );
      kept = entry;
    },
    peek: (queueId, request) =>
      kept !== null && kept.queueId === queueId && kept.request === request ? kept.settled : null,
    take: (queueId, request) => {
      if (kept === null || kept.queueId !== queueId) return null;
      const taken = kept;
      kept = null;
      return taken.request === request ? { answer: taken.answer, settled: taken.settled } : null;
    },
  };
}

/** The same object for the component's whole life. */
export function useEarlyAnswer<T>(): EarlyAnswer<T> {
  const ref = useRef<EarlyAnswer<T> | null>(null);
  ref.current ??= createEarlyAnswer<T>();
  return ref.current;
}
