import { describe, expect, it } from 'vitest';
import type { AwsCallErrorRecord, AwsErrorKind } from '../../bridge/records';
import { computeLoadBanner, summaryRetryDelayMs, type LoadBanner, type LoadBannerInputs, type QueueLoadFailure } from './loadBanner';
import { queueUrl } from '../../test/queueFixtures';

function detail(kind: AwsErrorKind, overrides: Partial<AwsCallErrorRecord> = {}): AwsCallErrorRecord {
  return {
    kind,
    operation: 'sqs:GetQueueAttributes',
    resource: 'arn:aws:sqs:us-east-1:123456789012:x',
    code: null,
    kms_action: null,
    message: `${kind} failure`,
    ...overrides,
  };
}

function failure(name: string, kind?: AwsErrorKind, overrides: Partial<AwsCallErrorRecord> = {}): QueueLoadFailure {
  return { queueUrl: queueUrl(name), message: `${name} failed`, detail: kind ? detail(kind, overrides) : undefined };
}

const base: LoadBannerInputs = {
  queueListError: null,
  failures: [],
  bootstrapError: null,
  subscriptionError: null,
  isAutoRetrying: false,
};

describe('the load banner', () => {
  it('explains a failed listing first, whatever else failed', () => {
    const banner = computeLoadBanner({
      ...base,
      queueListError: 'Unable to list queues for this region.',
      failures: [failure('a', 'network')],
      bootstrapError: 'Unknown error',
    });
    expect(banner).toEqual({
      scope: 'total',
      failedCount: 0,
      title: 'Unable to load queues',
      guidance: 'Unable to list queues for this region.',
      icon: 'alert',
      detailLines: [],
      affectedQueueNames: [],
      rawText: 'Unable to list queues for this region.',
      autoRetry: false,
    });
  });

  it('holds the core’s reason in the details of a failed listing when it gave one', () => {
    const banner = computeLoadBanner({
      ...base,
      queueListError: 'Unable to release held messages.',
      queueListErrorDetail: 'Internal error: the release could not start',
    });
    expect(banner).toMatchObject({
      guidance: 'Unable to release held messages.',
      detailLines: ['Internal error: the release could not start'],
      rawText: 'Unable to release held messages.\nInternal error: the release could not start',
    });
  });

  it('shows nothing for throttling alone while the automatic retry runs, and the throttling banner after it', () => {
    const failures = ['a', 'b', 'c'].map((name) => failure(name, 'throttled', { code: 'Throttling' }));
    expect(computeLoadBanner({ ...base, failures, isAutoRetrying: true })).toBeNull();
    expect(computeLoadBanner({ ...base, failures })).toMatchObject({
      scope: 'partial',
      failedCount: 3,
      title: "3 queues couldn't load",
      guidance: 'AWS is throttling requests — retrying automatically.',
      icon: 'clock',
      autoRetry: true,
      affectedQueueNames: ['a', 'b', 'c'],
    });
  });

  it.each<[string, QueueLoadFailure[], Partial<LoadBanner>]>([
    [
      'two throttled and one access failure: throttling dominates, no automatic retry',
      [failure('a', 'access_denied'), failure('b', 'throttled'), failure('c', 'throttled')],
      { icon: 'clock', autoRetry: false, guidance: 'AWS is throttling requests — retrying automatically.' },
    ],
    [
      'a tie goes to the kind of the queue listed first',
      [failure('a', 'not_found'), failure('b', 'network')],
      { icon: 'search', guidance: 'Queue not found — it may have been deleted. Retry to refresh.' },
    ],
    [
      'the other order of the same tie',
      [failure('a', 'network'), failure('b', 'not_found')],
      { icon: 'network', guidance: 'Network error — check your connection and retry.' },
    ],
    [
      'access denied names the KMS action too',
      [failure('a', 'access_denied', { kms_action: 'kms:Decrypt' })],
      { icon: 'lock', title: "1 queue couldn't load", guidance: 'Access denied — check IAM permissions for sqs:GetQueueAttributes and kms:Decrypt.' },
    ],
    [
      'failures without a detail are not counted and give the raw-error guidance',
      [failure('a'), failure('b')],
      { icon: 'alert', guidance: 'Retry, or expand details for the raw error.', detailLines: [], autoRetry: false },
    ],
    [
      'a throttled failure beside one without a detail is not retried automatically',
      [failure('a', 'throttled'), failure('b')],
      { icon: 'clock', autoRetry: false },
    ],
  ])('%s', (_name, failures, expected) => {
    expect(computeLoadBanner({ ...base, failures, isAutoRetrying: true })).toMatchObject(expected);
  });

  it('writes the example’s code and operation, its region and account for a regional queue URL, and every raw error', () => {
    const banner = computeLoadBanner({
      ...base,
      failures: [
        failure('a', 'other'),
        failure('b', 'access_denied', { code: 'AccessDenied', resource: queueUrl('b', 'eu-west-2') }),
        failure('c', 'access_denied', { resource: 'http://localhost:4566/000000000000/c' }),
      ],
    });
    expect(banner?.detailLines).toEqual(['AccessDenied · sqs:GetQueueAttributes', 'eu-west-2 · account 123456789012']);
    expect(banner?.rawText).toBe(
      `${queueUrl('a')}\na failed\n\n${queueUrl('b')}\nb failed\n\n${queueUrl('c')}\nc failed`,
    );
    const local = computeLoadBanner({
      ...base,
      failures: [failure('c', 'not_found', { resource: 'http://localhost:4566/000000000000/c' })],
    });
    expect(local?.detailLines).toEqual(['not_found · sqs:GetQueueAttributes']);
  });

  it('falls back to the hydration error, then the subscription error', () => {
    const hydration = computeLoadBanner({ ...base, bootstrapError: 'Unknown error', subscriptionError: 'no events' });
    expect(hydration).toMatchObject({ title: "Queue details couldn't load", guidance: 'Unknown error', failedCount: 0, icon: 'alert' });
    expect(computeLoadBanner({ ...base, subscriptionError: 'no events' })?.guidance).toBe('no events');
    expect(computeLoadBanner(base)).toBeNull();
  });

  it('backs off 2 s, 4 s, then 8 s', () => {
    expect([0, 1, 2].map(summaryRetryDelayMs)).toEqual([2000, 4000, 8000]);
  });
});
