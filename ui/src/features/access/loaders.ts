// The two reads an access estimate needs, each bounded in time; a late answer is dropped.
import type { IdentityPolicyContext, QueueRecord } from '../../bridge/records';
import type { Loaded } from './model';

export const QUEUE_DETAILS_TIMEOUT_MS = 20_000;
export const IDENTITY_CONTEXT_TIMEOUT_MS = 15_000;

export async function loadQueueDetailsForAssessment(_queueUrl: string, _region: string): Promise<Loaded<QueueRecord>> {
  throw new Error('not built yet');
}

export async function loadIdentityPolicyContextForAssessment(): Promise<Loaded<IdentityPolicyContext>> {
  throw new Error('not built yet');
}
