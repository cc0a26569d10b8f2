// The message details behind the inspector, the row copy and edit-and-send: the detail store of the
// selected queue, the requests in flight (shared by every caller asking for the same message), and
// the answers of manual S3 retrievals, which take precedence over the stored details. What the
// page keeps is forgotten when the queue's cache changes under it (cleared, fetched again), so the
// detail panel asks the core again instead of showing a payload state from before.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { getMessageDetail, retrieveMessagePayload } from '../../bridge/commands';
import type { CachedMessage, QueueRecord } from '../../bridge/records';
import { describeError } from '../../lib/errors';
import {
  EMPTY_DETAIL_STORE,
  forgetQueue,
  keepOnlyQueue,
  storeDetail,
  storeError,
  storedDetail,
  storedError,
  type DetailStore,
} from './detailStore';
import { useLatest } from '../../hooks/useLatest';
import { useLatestRequest } from '../../hooks/useLatestRequest';

export const DETAIL_NOT_CACHED = 'This message is no longer available in the local cache.';
export const RETRIEVAL_FAILED = 'Failed to retrieve payload from S3';

export interface MessageDetails {
  /** The manual retrieval answer for the message, else its stored detail in the selected queue. */
  detailFor(messageId: string): CachedMessage | undefined;
  errorFor(messageId: string): string | undefined;
  loadMessageDetail(messageId: string): Promise<CachedMessage | undefined>;
  ensureMessageDetail(messageId: string): Promise<CachedMessage | undefined>;
  /** The manual retrieval answers by message id. */
  overrides: Map<string, CachedMessage>;
  retrievePayload(detail: CachedMessage): Promise<void>;
  retrievingMessageId: string | null;
  clearMessageOverrides(): void;
  /** Forgets the selected queue's details, errors, requests under way and retrieval answers. */
  forgetDetails(): void;
}

/** Where a refused retrieval is reported: the workspace's command-error toast. */
export interface DetailNotifications {
  showCommandError(refusal: unknown, fallback: string): void;
}

const EMPTY_OVERRIDES = new Map<string, CachedMessage>();

export function useMessageDetails(selectedQueue: QueueRecord | null, notify: DetailNotifications): MessageDetails {
  const queueId = selectedQueue?.id;
  const queueRef = useLatest(selectedQueue);
  const notifyRef = useLatest(notify);

  // State for rendering, with a mirror that the operations read synchronously.
  const [store, setStore] = useState<DetailStore>(EMPTY_DETAIL_STORE);
  const storeRef = useRef(store);
  const updateStore = useCallback((change: (current: DetailStore) => DetailStore) => {
    storeRef.current = change(storeRef.current);
    setStore(storeRef.current);
  }, []);

  const [overrides, setOverrides] = useState<Map<string, CachedMessage>>(EMPTY_OVERRIDES);
  const overridesRef = useRef(overrides);
  const updateOverrides = useCallback((next: Map<string, CachedMessage>) => {
    overridesRef.current = next;
    setOverrides(next);
  }, []);

  const [retrievingMessageId, setRetrievingMessageId] = useState<string | null>(null);
  const pending = useRef(new Map<string, Promise<CachedMessage | undefined>>());
  // Advanced when the details are forgotten: an answer read before that is not stored.
  const detailEpoch = useRef(0);
  // Every retrieval answer is dropped once the answers are forgotten, even one still on its way.
  const retrievals = useLatestRequest();

  const clearMessageOverrides = useCallback(() => {
    retrievals.dropAll();
    if (overridesRef.current.size > 0) updateOverrides(EMPTY_OVERRIDES);
  }, [updateOverrides, retrievals]);

  // A newly selected queue starts with an empty store and no retrieval answers.
  useEffect(() => {
    updateStore((current) => keepOnlyQueue(current, queueId));
    clearMessageOverrides();
  }, [queueId, updateStore, clearMessageOverrides]);

  const loadMessageDetail = useCallback(
    (messageId: string): Promise<CachedMessage | undefined> => {
      const queue = queueRef.current;
      if (!queue) return Promise.resolve(undefined);
      const stored = storedDetail(storeRef.current, queue.id, messageId);
      if (stored) return Promise.resolve(stored);
      const key = `${queue.id}\n${messageId}`;
      const inFlight = pending.current.get(key);
      if (inFlight) return inFlight;

      const epoch = detailEpoch.current;
      const request = (async () => {
        try {
          const record = await getMessageDetail(queue.id, messageId);
          if (epoch !== detailEpoch.current) return record ?? undefined;
          if (record) {
            updateStore((current) => storeDetail(current, queue.id, record));
            return record;
          }
          updateStore((current) => storeError(current, queue.id, messageId, DETAIL_NOT_CACHED));
          return undefined;
        } catch (refusal) {
          console.error('Failed to load message detail:', refusal);
          if (epoch !== detailEpoch.current) return undefined;
          updateStore((current) => storeError(current, queue.id, messageId, describeError(refusal)));
          return undefined;
        } finally {
          if (epoch === detailEpoch.current) pending.current.delete(key);
        }
      })();
      pending.current.set(key, request);
      return request;
    },
    [updateStore, queueRef],
  );

  const ensureMessageDetail = useCallback(
    (messageId: string): Promise<CachedMessage | undefined> => {
      const override = overridesRef.current.get(messageId);
      if (override) return Promise.resolve(override);
      return loadMessageDetail(messageId);
    },
    [loadMessageDetail],
  );

  const forgetDetails = useCallback(() => {
    detailEpoch.current += 1;
    pending.current.clear();
    const queue = queueRef.current;
    if (queue) updateStore((current) => forgetQueue(current, queue.id));
    clearMessageOverrides();
  }, [queueRef, updateStore, clearMessageOverrides]);

  const retrievePayload = useCallback(
    async (detail: CachedMessage): Promise<void> => {
      const queue = queueRef.current;
      if (!queue) return;
      const generation = retrievals.newest();
      setRetrievingMessageId(detail.message_id);
      try {
        const answer = await retrieveMessagePayload(queue.id, detail.message_id, queue.region);
        if (retrievals.isLatest(generation)) {
          updateOverrides(new Map(overridesRef.current).set(answer.message_id, answer));
        }
      } catch (refusal) {
        console.error('Failed to retrieve payload from S3:', refusal);
        notifyRef.current.showCommandError(refusal, RETRIEVAL_FAILED);
      } finally {
        setRetrievingMessageId(null);
      }
    },
    [updateOverrides, notifyRef, queueRef, retrievals],
  );

  return useMemo<MessageDetails>(
    () => ({
      detailFor: (messageId) =>
        overrides.get(messageId) ?? (queueId === undefined ? undefined : storedDetail(store, queueId, messageId)),
      errorFor: (messageId) => (queueId === undefined ? undefined : storedError(store, queueId, messageId)),
      loadMessageDetail,
      ensureMessageDetail,
      overrides,
      retrievePayload,
      retrievingMessageId,
      clearMessageOverrides,
      forgetDetails,
    }),
    [
      store,
      overrides,
      queueId,
      retrievingMessageId,
      loadMessageDetail,
      ensureMessageDetail,
      retrievePayload,
      clearMessageOverrides,
      forgetDetails,
    ],
  );
}
