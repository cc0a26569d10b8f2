// The access estimate of the selected queue: its details first (the estimate shows as soon as they
// arrive), then the identity's policies merged in. Each selection loads both once; whatever arrives
// for an earlier selection is dropped.
import { useEffect, useMemo, useState } from 'react';
import type { CallerIdentity, IdentityPolicyContext, QueueRecord } from '../../bridge/records';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { buildQueueAccessModel } from './evaluator';
import { loadIdentityPolicyContextForAssessment, loadQueueDetailsForAssessment } from './loaders';
import type { QueueAccessModel } from './model';

export interface QueueAccessOptions {
  queue: QueueRecord | null;
  caller: CallerIdentity | null;
  isDeadLetterQueue: boolean;
}

export interface QueueAccess {
  model: QueueAccessModel | null;
  /** The queue's details are still loading. */
  isLoading: boolean;
  /** The identity's policies have arrived or failed (also true with no queue selected). */
  identitySettled: boolean;
  /** Why the queue's details could not be read. */
  detailsError: string | null;
}

/** What the two reads gave for one selection. */
interface Kept {
  key: string;
  record: QueueRecord | null;
  loadedAt: number | null;
  detailsError: string | null;
  identityContext: IdentityPolicyContext | null;
  identityError: string | null;
  identitySettled: boolean;
}

const selectionKey = (queue: QueueRecord) => `${queue.region}:${queue.url}`;

export function useQueueAccess({ queue, caller, isDeadLetterQueue }: QueueAccessOptions): QueueAccess {
  const [kept, setKept] = useState<Kept | null>(null);
  const url = queue?.url ?? null;
  const region = queue?.region ?? null;
  const key = queue === null ? null : selectionKey(queue);

  const requests = useLatestRequest();
  useEffect(() => {
    const request = requests.begin();
    if (key === null || url === null || region === null) return;
    void (async () => {
      const details = await loadQueueDetailsForAssessment(url, region);
      if (!requests.isLatest(request)) return;
      setKept({
        key,
        record: details.value,
        loadedAt: details.value === null ? null : Date.now(),
        detailsError: details.error,
        identityContext: null,
        identityError: null,
        identitySettled: false,
      });
      const identity = await loadIdentityPolicyContextForAssessment();
      if (!requests.isLatest(request)) return;
      setKept((previous) =>
        previous?.key === key
          ? { ...previous, identityContext: identity.value, identityError: identity.error, identitySettled: true }
          : previous,
      );
    })();
  }, [key, url, region, requests]);

  const active = key !== null && kept?.key === key ? kept : null;
  const model = useMemo(
    () =>
      active === null
        ? null
        : buildQueueAccessModel({
            record: active.record,
            loadedAt: active.loadedAt,
            identityContext: active.identityContext,
            identityError: active.identityError,
            caller,
            isDeadLetterQueue,
          }),
    [active, caller, isDeadLetterQueue],
  );

  return {
    model,
    isLoading: key !== null && active === null,
    identitySettled: key === null || (active?.identitySettled ?? false),
    detailsError: active?.detailsError ?? null,
  };
}
