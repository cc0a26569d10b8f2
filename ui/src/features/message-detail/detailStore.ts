// The message detail store: per queue, the details read from the cache and the errors of the
// reads that failed. Each queue keeps at most MESSAGE_DETAIL_LIMIT details; storing one puts it at
// the newest end (a message stored again moves there) and the one stored longest ago gives way.
// Reading never changes the order. The store is immutable: every change returns a new store, so
// that it can live in React state.
import type { CachedMessage } from '../../bridge/records';

export const MESSAGE_DETAIL_LIMIT = 50;

export interface DetailStore {
  details: ReadonlyMap<string, ReadonlyMap<string, CachedMessage>>;
  errors: ReadonlyMap<string, ReadonlyMap<string, string>>;
}

export const EMPTY_DETAIL_STORE: DetailStore = { details: new Map(), errors: new Map() };

export function storedDetail(store: DetailStore, queueId: string, messageId: string): CachedMessage | undefined {
  return store.details.get(queueId)?.get(messageId);
}

export function storedError(store: DetailStore, queueId: string, messageId: string): string | undefined {
  return store.errors.get(queueId)?.get(messageId);
}

function withEntry<V>(
  outer: ReadonlyMap<string, ReadonlyMap<string, V>>,
  queueId: string,
  change: (inner: Map<string, V>) => void,
): ReadonlyMap<string, ReadonlyMap<string, V>> {
  const inner = new Map(outer.get(queueId));
  change(inner);
  const next = new Map(outer);
  if (inner.size === 0) next.delete(queueId);
  else next.set(queueId, inner);
  return next;
}

/** Stores a detail as the queue's newest and forgets the message's error. */
export function storeDetail(store: DetailStore, queueId: string, detail: CachedMessage): DetailStore {
  const details = withEntry(store.details, queueId, (inner) => {
    inner.delete(detail.message_id);
    inner.set(detail.message_id, detail);
    while (inner.size > MESSAGE_DETAIL_LIMIT) inner.delete(inner.keys().next().value as string);
  });
  const errors = storedError(store, queueId, detail.message_id) === undefined
    ? store.errors
    : withEntry(store.errors, queueId, (inner) => inner.delete(detail.message_id));
  return { details, errors };
}

export function storeError(store: DetailStore, queueId: string, messageId: string, error: string): DetailStore {
  return { details: store.details, errors: withEntry(store.errors, queueId, (inner) => inner.set(messageId, error)) };
}

/** Only the given queue's details and errors, or nothing when no queue is given. */
export function keepOnlyQueue(store: DetailStore, queueId: string | undefined): DetailStore {
  const only = <V>(outer: ReadonlyMap<string, V>): ReadonlyMap<string, V> => {
    const entry = queueId === undefined ? undefined : outer.get(queueId);
    return entry === undefined ? new Map() : new Map([[queueId as string, entry]]);
  };
  return { details: only(store.details), errors: only(store.errors) };
}

/** The store without the queue's details and errors (its cache was cleared or fetched again). */
export function forgetQueue(store: DetailStore, queueId: string): DetailStore {
  if (!store.details.has(queueId) && !store.errors.has(queueId)) return store;
  const without = <V>(outer: ReadonlyMap<string, V>): ReadonlyMap<string, V> => {
    const next = new Map(outer);
    next.delete(queueId);
    return next;
  };
  return { details: without(store.details), errors: without(store.errors) };
}
