// The banner above the queue list that explains what failed while the region's queues loaded: the
// listing itself, some queues' summaries, or the hydration machinery.
import type { AwsCallErrorRecord, AwsErrorKind } from '../../bridge/records';

export type LoadBannerIcon = 'lock' | 'search' | 'clock' | 'network' | 'alert';

export interface LoadBanner {
  scope: 'total' | 'partial';
  failedCount: number;
  title: string;
  guidance: string;
  icon: LoadBannerIcon;
  detailLines: string[];
  affectedQueueNames: string[];
  rawText: string;
  autoRetry: boolean;
}

/** One listed queue whose summary failed to load. */
export interface QueueLoadFailure {
  queueUrl: string;
  message: string;
  detail: AwsCallErrorRecord | undefined;
}

export interface LoadBannerInputs {
  queueListError: string | null;
  /** The core's reason of `queueListError`, shown in the details; absent or null when none. */
  queueListErrorDetail?: string | null;
  failures: QueueLoadFailure[];
  bootstrapError: string | null;
  subscriptionError: string | null;
  isAutoRetrying: boolean;
}

const RAW_ERROR_GUIDANCE = 'Retry, or expand details for the raw error.';

const KIND_ICONS: Record<AwsErrorKind, LoadBannerIcon> = {
  access_denied: 'lock',
  credentials: 'lock',
  not_found: 'search',
  throttled: 'clock',
  network: 'network',
  other: 'alert',
};

function kindGuidance(detail: AwsCallErrorRecord): string {
  switch (detail.kind) {
    case 'access_denied': {
      const actions = detail.kms_action ? `${detail.operation} and ${detail.kms_action}` : detail.operation;
      return `Access denied — check IAM permissions for ${actions}.`;
    }
    case 'credentials':
      return 'AWS session expired — reconnect or refresh your credentials, then retry.';
    case 'not_found':
      return 'Queue not found — it may have been deleted. Retry to refresh.';
    case 'throttled':
      return 'AWS is throttling requests — retrying automatically.';
    case 'network':
      return 'Network error — check your connection and retry.';
    default:
      return RAW_ERROR_GUIDANCE;
  }
}

// A queue URL on AWS's standard regional SQS endpoint: https://sqs.{region}.amazonaws.com/{account}/...
const REGIONAL_QUEUE_URL = /^https:\/\/sqs\.([a-z0-9-]+)\.amazonaws\.com\/(\d+)(?:\/|$)/i;

function detailLinesOf(detail: AwsCallErrorRecord): string[] {
  const lines = [`${detail.code ?? detail.kind} · ${detail.operation}`];
  const match = REGIONAL_QUEUE_URL.exec(detail.resource);
  if (match) lines.push(`${match[1]} · account ${match[2]}`);
  return lines;
}

/** The last path segment of a queue URL: the queue's name. */
export function queueNameFromUrl(url: string): string {
  const segments = url.split('/').filter((segment) => segment !== '');
  return segments[segments.length - 1] ?? url;
}

/** The kind most failures share; a tie goes to the kind met first in listed order. */
function dominantDetail(failures: QueueLoadFailure[]): AwsCallErrorRecord | undefined {
  const counts = new Map<AwsErrorKind, { count: number; first: AwsCallErrorRecord }>();
  for (const { detail } of failures) {
    if (!detail) continue;
    const entry = counts.get(detail.kind);
    if (entry) entry.count += 1;
    else counts.set(detail.kind, { count: 1, first: detail });
  }
  let best: { count: number; first: AwsCallErrorRecord } | undefined;
  // Map iteration follows insertion order, which is listed order, so a strict comparison keeps the
  // earliest kind on a tie.
  for (const entry of counts.values()) {
    if (!best || entry.count > best.count) best = entry;
  }
  return best?.first;
}

/** True when every failure is a throttled one: the case retried automatically. */
export function allThrottled(failures: QueueLoadFailure[]): boolean {
  return failures.length > 0 && failures.every((failure) => failure.detail?.kind === 'throttled');
}

/** The banner for the current state of queue loading, or null when nothing needs explaining. */
export function computeLoadBanner(inputs: LoadBannerInputs): LoadBanner | null {
  const { queueListError, queueListErrorDetail, failures, bootstrapError, subscriptionError, isAutoRetrying } = inputs;
  if (queueListError) {
    return {
      scope: 'total',
      failedCount: 0,
      title: 'Unable to load queues',
      guidance: queueListError,
      icon: 'alert',
      detailLines: queueListErrorDetail ? [queueListErrorDetail] : [],
      affectedQueueNames: [],
      rawText: queueListErrorDetail ? `${queueListError}\n${queueListErrorDetail}` : queueListError,
      autoRetry: false,
    };
  }
  if (failures.length > 0) {
    const example = dominantDetail(failures);
    const autoRetry = example?.kind === 'throttled' && allThrottled(failures);
    if (autoRetry && isAutoRetrying) return null;
    const count = failures.length;
    return {
      scope: 'partial',
      failedCount: count,
      title: count === 1 ? "1 queue couldn't load" : `${count} queues couldn't load`,
      guidance: example ? kindGuidance(example) : RAW_ERROR_GUIDANCE,
      icon: example ? KIND_ICONS[example.kind] : 'alert',
      detailLines: example ? detailLinesOf(example) : [],
      affectedQueueNames: failures.map((failure) => queueNameFromUrl(failure.queueUrl)),
      rawText: failures.map((failure) => `${failure.queueUrl}\n${failure.message}`).join('\n\n'),
      autoRetry,
    };
  }
  const machineryError = bootstrapError ?? subscriptionError;
  if (machineryError) {
    return {
      scope: 'partial',
      failedCount: 0,
      title: "Queue details couldn't load",
      guidance: machineryError,
      icon: 'alert',
      detailLines: [],
      affectedQueueNames: [],
      rawText: machineryError,
      autoRetry: false,
    };
  }
  return null;
}

/** Delay before the next automatic retry of throttled summaries: 2 s, 4 s, then 8 s. */
export const MAX_SUMMARY_RETRIES = 3;
export function summaryRetryDelayMs(retriesMade: number): number {
  return 2000 * 2 ** retriesMade;
}
