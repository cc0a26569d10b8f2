// The two reads an access estimate needs, each bounded in time; a late answer is dropped.
import { getIdentityPolicyContext, getQueueDetails } from '../../bridge/commands';
import type { IdentityPolicyContext, QueueRecord } from '../../bridge/records';
import { refusalMessage } from '../../lib/errors';
import type { Loaded } from './model';

export const QUEUE_DETAILS_TIMEOUT_MS = 20_000;
export const IDENTITY_CONTEXT_TIMEOUT_MS = 15_000;

/**
 * Waits for the command at most `limitMs`; the command itself runs on, and whatever it answers
 * after the limit is ignored.
 */
async function loadWithin<T>(
  command: () => Promise<T>,
  limitMs: number,
  timeoutText: string,
  fallback: string,
): Promise<Loaded<T>> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timedOut = new Promise<Loaded<T>>((resolve) => {
    timer = setTimeout(() => resolve({ value: null, error: timeoutText }), limitMs);
  });
  const answered = command().then(
    (value): Loaded<T> => ({ value, error: null }),
    (refusal: unknown): Loaded<T> => ({ value: null, error: refusalMessage(refusal, fallback) }),
  );
  try {
    return await Promise.race([answered, timedOut]);
  } finally {
    clearTimeout(timer);
  }
}

/** `fallback` is the error text for a refusal that carries no message of its own. */
export async function loadQueueDetailsForAssessment(
  queueUrl: string,
  region: string,
  fallback = 'Failed to load policy diagnostics.',
): Promise<Loaded<QueueRecord>> {
  return loadWithin(() => getQueueDetails(queueUrl, region), QUEUE_DETAILS_TIMEOUT_MS, 'Timed out loading queue details.', fallback);
}

export async function loadIdentityPolicyContextForAssessment(): Promise<Loaded<IdentityPolicyContext>> {
  return loadWithin(
    getIdentityPolicyContext,
    IDENTITY_CONTEXT_TIMEOUT_MS,
    'Timed out loading identity policy context.',
    'Failed to load identity policy context.',
  );
}
