// The redrive dialog's access check, in three stages: the source queue's details, the destination
// (the chosen queue's details, or the records of the queues whose dead-letter queue the source is),
// and the identity's policies. Each stage's result carries the key it was made for, so a result for
// an earlier opening, source or destination is never shown. Every read of queue details is bounded
// in time, so a read that never answers ends the check with an error instead of keeping it loading.
import { useEffect, useMemo, useState } from 'react';
import { listDeadLetterSourceQueues } from '../../bridge/commands';
import type { CallerIdentity, IdentityPolicyContext, QueueRecord } from '../../bridge/records';
import { useLatest } from '../../hooks/useLatest';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { refusalMessage } from '../../lib/errors';
import { buildRedriveAccessModel, loadIdentityPolicyContextForAssessment, loadQueueDetailsForAssessment, type RedriveAccessModel, type RedriveDestination } from '../access';
import { distinctSourceUrls } from '../../lib/queueUrls';
import { ORIGINAL_DESTINATION } from './redriveForm';

export type RedriveAccessState =
  | { kind: 'loading' }
  | { kind: 'error'; message: string }
  | { kind: 'ready'; model: RedriveAccessModel };

export const NO_SOURCE_DETAILS = 'Queue details are unavailable for access assessment.';
export const ASSESSMENT_FAILED = 'Failed to assess redrive access.';
export const DESTINATION_FAILED = 'Failed to resolve the redrive destination.';
export const NO_ORIGINAL_SOURCES = 'AWS did not return any current original source queues for this DLQ.';
export const unavailableDestination = (id: string) => `The selected redrive destination (${id}) is unavailable.`;

type Outcome<T> = { ok: true; value: T } | { ok: false; message: string };
interface Keyed<T> {
  key: string;
  outcome: Outcome<T>;
}
interface IdentityResult {
  context: IdentityPolicyContext | null;
  error: string | null;
}

export interface RedriveAccessInputs {
  /** One opening of the dialog; null while it is closed. */
  openingKey: string | null;
  sourceQueue: QueueRecord;
  /** "original" or the id of a destination queue. */
  destinationId: string;
  /** The queues the destination choice offers. */
  destinationQueues: readonly QueueRecord[];
  awsIdentity: CallerIdentity | null;
}

/** Runs `load` whenever `key` changes (nothing while it is null) and keeps its outcome under that key. */
function useKeyedStage<T>(key: string | null, load: () => Promise<Outcome<T>>): Keyed<T> | null {
  const [result, setResult] = useState<Keyed<T> | null>(null);
  // The key names everything the load depends on: a new load function alone loads nothing again.
  const latestLoad = useLatest(load);
  const requests = useLatestRequest();
  useEffect(() => {
    const request = requests.begin();
    if (key === null) return;
    void latestLoad.current().then((outcome) => {
      if (requests.isLatest(request)) setResult({ key, outcome });
    });
  }, [key, latestLoad, requests]);
  return result !== null && result.key === key ? result : null;
}

async function settle<T>(work: () => Promise<T>, fallback: string, step: string): Promise<Outcome<T>> {
  try {
    return { ok: true, value: await work() };
  } catch (refusal) {
    console.error(step, refusal);
    return { ok: false, message: refusalMessage(refusal, fallback) };
  }
}

async function loadSourceDetails(queue: QueueRecord): Promise<Outcome<QueueRecord>> {
  const outcome = await settle(() => loadQueueDetailsForAssessment(queue.url, queue.region), ASSESSMENT_FAILED, 'Failed to assess redrive access:');
  if (!outcome.ok) return outcome;
  const { value, error } = outcome.value;
  if (error !== null || value === null) return { ok: false, message: error ?? NO_SOURCE_DETAILS };
  return { ok: true, value };
}

/** A destination queue's details, read within the loaders' time limit; a refusal or a timeout throws its text. */
async function destinationDetails(queueUrl: string, region: string): Promise<QueueRecord> {
  const { value, error } = await loadQueueDetailsForAssessment(queueUrl, region, DESTINATION_FAILED);
  if (value === null) throw new Error(error ?? DESTINATION_FAILED);
  return value;
}

async function resolveDestination(
  source: QueueRecord,
  destinationId: string,
  chosen: QueueRecord | null,
): Promise<Outcome<RedriveDestination>> {
  return settle<RedriveDestination>(
    async () => {
      if (destinationId !== ORIGINAL_DESTINATION) {
        if (chosen === null) throw new Error(unavailableDestination(destinationId));
        return { kind: 'resolved', records: [await destinationDetails(chosen.url, chosen.region)] };
      }
      const urls = distinctSourceUrls(await listDeadLetterSourceQueues(source.url, source.region), source.url);
      if (urls.length === 0) return { kind: 'unresolved', warning: NO_ORIGINAL_SOURCES };
      const records = await Promise.all(urls.map((url) => destinationDetails(url, source.region)));
      return { kind: 'resolved', records };
    },
    DESTINATION_FAILED,
    'Failed to resolve the redrive destination:',
  );
}

async function loadIdentity(): Promise<Outcome<IdentityResult>> {
  const outcome = await settle(loadIdentityPolicyContextForAssessment, ASSESSMENT_FAILED, 'Failed to load identity policy context:');
  // The identity's policies are optional to the check: a failure only marks them unreadable.
  if (!outcome.ok) return { ok: true, value: { context: null, error: outcome.message } };
  return { ok: true, value: { context: outcome.value.value, error: outcome.value.error } };
}

export function useRedriveAccess({
  openingKey,
  sourceQueue,
  destinationId,
  destinationQueues,
  awsIdentity,
}: RedriveAccessInputs): RedriveAccessState {
  const sourceKey = openingKey === null ? null : JSON.stringify([openingKey, sourceQueue.region, sourceQueue.url]);
  const source = useKeyedStage(sourceKey, () => loadSourceDetails(sourceQueue));
  const sourceReady = source !== null && source.outcome.ok;

  const chosen =
    destinationId === ORIGINAL_DESTINATION ? null : (destinationQueues.find((queue) => queue.id === destinationId) ?? null);
  const destinationKey =
    sourceReady && sourceKey !== null
      ? JSON.stringify([sourceKey, destinationId, chosen?.url ?? null, chosen?.region ?? null])
      : null;
  const destination = useKeyedStage(destinationKey, () => resolveDestination(sourceQueue, destinationId, chosen));

  // Once per opening and source, after the first destination has settled either way.
  const [identityKey, setIdentityKey] = useState<string | null>(null);
  if (destination !== null && identityKey !== sourceKey) setIdentityKey(sourceKey);
  const identity = useKeyedStage(identityKey === sourceKey ? identityKey : null, loadIdentity);

  return useMemo((): RedriveAccessState => {
    if (source === null) return { kind: 'loading' };
    if (!source.outcome.ok) return { kind: 'error', message: source.outcome.message };
    if (destination === null) return { kind: 'loading' };
    if (!destination.outcome.ok) return { kind: 'error', message: destination.outcome.message };
    if (identity === null || !identity.outcome.ok) return { kind: 'loading' };
    try {
      const model = buildRedriveAccessModel({
        deadLetterQueue: source.outcome.value,
        destination: destination.outcome.value,
        identityContext: identity.outcome.value.context,
        identityError: identity.outcome.value.error,
        caller: awsIdentity,
      });
      return { kind: 'ready', model };
    } catch (failure) {
      console.error('Failed to assess redrive access:', failure);
      return { kind: 'error', message: refusalMessage(failure, ASSESSMENT_FAILED) };
    }
  }, [source, destination, identity, awsIdentity]);
}
