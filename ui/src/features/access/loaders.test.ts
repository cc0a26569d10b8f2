import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, installMockBridge, type MockBridge } from '../../bridge/mock';
import {
  IDENTITY_CONTEXT_TIMEOUT_MS,
  loadIdentityPolicyContextForAssessment,
  loadQueueDetailsForAssessment,
  QUEUE_DETAILS_TIMEOUT_MS,
} from './loaders';
import { identityContext, queue } from './testFixtures';

let bridge: MockBridge;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installMockBridge();
});

afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
});

const awsRefusal = {
  AwsCall: { kind: 'access_denied', operation: 'sqs:GetQueueAttributes', resource: 'u', code: null, kms_action: null, message: 'Access denied' },
};

const loaders = [
  {
    name: 'queue details',
    command: 'get_queue_details',
    load: () => loadQueueDetailsForAssessment('https://q/orders', 'eu-west-1'),
    value: queue('orders'),
    limitMs: QUEUE_DETAILS_TIMEOUT_MS,
    timeoutText: 'Timed out loading queue details.',
    fallback: 'Failed to load policy diagnostics.',
  },
  {
    name: 'identity policy context',
    command: 'get_identity_policy_context',
    load: () => loadIdentityPolicyContextForAssessment(),
    value: identityContext([]),
    limitMs: IDENTITY_CONTEXT_TIMEOUT_MS,
    timeoutText: 'Timed out loading identity policy context.',
    fallback: 'Failed to load identity policy context.',
  },
];

describe.each(loaders)('loading the $name', ({ command, load, value, limitMs, timeoutText, fallback }) => {
  it('answers the value', async () => {
    bridge.script(command, { ok: value });
    await expect(load()).resolves.toEqual({ value, error: null });
  });

  it.each([
    ['an AWS refusal', awsRefusal, 'Access denied'],
    ['a record with a message', { Configuration: { message: 'No connection' } }, 'No connection'],
    ['a plain string', 'decoder says no', fallback],
  ])('turns %s into its text', async (_name, err, text) => {
    bridge.script(command, { err });
    await expect(load()).resolves.toEqual({ value: null, error: text });
  });

  it('gives up at its limit and drops the late answer', async () => {
    const held = heldAnswer();
    bridge.script(command, { ok: value, until: held.until });
    const outcome = vi.fn();
    void load().then(outcome);
    await vi.advanceTimersByTimeAsync(limitMs - 1);
    expect(outcome).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome).toHaveBeenCalledWith({ value: null, error: timeoutText });
    held.release();
    await vi.advanceTimersByTimeAsync(0);
    expect(outcome).toHaveBeenCalledTimes(1);
  });
});

it('gives the queue details a caller\u2019s own fallback text', async () => {
  bridge.script('get_queue_details', { err: 'decoder says no' });
  await expect(loadQueueDetailsForAssessment('https://q/orders', 'eu-west-1', 'Own fallback.')).resolves.toEqual({
    value: null,
    error: 'Own fallback.',
  });
});

it('sends the queue URL and region', async () => {
  bridge.script('get_queue_details', { ok: queue('orders') });
  await loadQueueDetailsForAssessment('https://q/orders', 'eu-west-1');
  expect(bridge.calls.at(-1)).toEqual({ cmd: 'get_queue_details', args: { queueUrl: 'https://q/orders', region: 'eu-west-1' } });
});
