import { describe, expect, it } from 'vitest';
import type { FetchMessagesResponse, FetchStopReason } from '../../bridge/records';
import { fetchResultToast, isValidFetchCount, readWholeNumber } from './fetchResult';

function result(stop_reason: FetchStopReason, persisted_count: number, error: FetchMessagesResponse['error'] = null): FetchMessagesResponse {
  return { requested_count: 100, received_count: persisted_count, persisted_count, payload_bytes_received: 0, stop_reason, error };
}

function awsError(message: string) {
  return { AwsCall: { kind: 'other', operation: 'sqs:ReceiveMessage', resource: 'q', code: null, kms_action: null, message } };
}

describe('fetch result toasts', () => {
  it.each<[string, FetchMessagesResponse, ReturnType<typeof fetchResultToast>]>([
    ['count reached', result('requested_count_reached', 100), null],
    ['queue empty', result('no_messages_available', 3), null],
    [
      'held messages, one saved',
      result('held_messages_block_further_receive', 1),
      {
        variant: 'warning',
        message:
          'SQS would not return more messages while Ombrel still holds 1 message delivery. Common on FIFO queues, where in-flight messages lock the rest of their group.',
      },
    ],
    ['payload limit', result('payload_limit_reached', 1234), { variant: 'warning', message: 'Download safety limit reached after saving 1,234 message deliveries.' }],
    ['cancelled', result('cancelled', 0), { variant: 'warning', message: 'Fetch canceled after saving 0 message deliveries.' }],
    [
      'failed, AWS message ending in "!"',
      result('failed', 3, awsError('Rate exceeded!')),
      { variant: 'error', message: 'Rate exceeded. 3 message deliveries were saved before the fetch stopped.' },
    ],
    [
      'failed, AWS message ending in "." and "?", one saved',
      result('failed', 1, awsError('Queue went away?.')),
      { variant: 'error', message: 'Queue went away. 1 message delivery was saved before the fetch stopped.' },
    ],
    [
      'failed without an AWS message',
      result('failed', 0, { Database: { message: 'disk full' } }),
      { variant: 'error', message: 'Fetch failed. 0 message deliveries were saved before the fetch stopped.' },
    ],
  ])('%s', (_name, response, expected) => {
    expect(fetchResultToast(response)).toEqual(expected);
  });
});

describe('fetch fields', () => {
  it.each([
    ['', 0, false],
    ['0', 0, false],
    ['1', 1, true],
    ['10000', 10_000, true],
    ['10001', 10_001, false],
    ['12abc', 12, true],
  ])('the entry "%s" reads as %i (valid: %s)', (entry, value, valid) => {
    expect(readWholeNumber(entry)).toBe(value);
    expect(isValidFetchCount(value)).toBe(valid);
  });
});
