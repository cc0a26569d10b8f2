import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../../bridge/mock';
import type { QueueRecord } from '../../bridge/records';
import { MESSAGE_DETAIL_LIMIT } from './detailStore';
import { message, OTHER_QUEUE, QUEUE } from '../../test/messageFixtures';
import { DETAIL_NOT_CACHED, RETRIEVAL_FAILED, useMessageDetails } from './useMessageDetails';

let bridge: MockBridge;
let showCommandError: ReturnType<typeof vi.fn<(refusal: unknown, fallback: string) => void>>;

beforeEach(() => {
  bridge = installMockBridge({});
  showCommandError = vi.fn();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

function renderDetails(queue: QueueRecord | null = QUEUE) {
  return renderHook(({ selected }) => useMessageDetails(selected, { showCommandError }), {
    initialProps: { selected: queue },
  });
}

const detailCalls = () => bridge.calls.filter((call) => call.cmd === 'get_message_detail');

describe('message details', () => {
  it('shows a stored detail without a call and shares a pending request between callers', async () => {
    bridge.script('get_message_detail', { ok: message('m1'), delayMs: 20 });
    const { result } = renderDetails();
    let first: Promise<unknown> = Promise.resolve();
    let second: Promise<unknown> = Promise.resolve();
    act(() => {
      first = result.current.loadMessageDetail('m1');
      second = result.current.ensureMessageDetail('m1');
    });
    expect(await act(() => first)).toEqual(message('m1'));
    expect(await second).toEqual(message('m1'));
    expect(detailCalls()).toEqual([{ cmd: 'get_message_detail', args: { queueId: QUEUE.id, messageId: 'm1' } }]);

    expect(result.current.detailFor('m1')).toEqual(message('m1'));
    expect(await act(() => result.current.loadMessageDetail('m1'))).toEqual(message('m1'));
    expect(detailCalls()).toHaveLength(1);
  });

  it('asks again for a detail only after 50 later details pushed it out', async () => {
    const steps = Array.from({ length: MESSAGE_DETAIL_LIMIT + 2 }, (_, n) => ({ ok: message(`m${(n % (MESSAGE_DETAIL_LIMIT + 1)) + 1}`) }));
    bridge.script('get_message_detail', steps);
    const { result } = renderDetails();
    for (let n = 1; n <= MESSAGE_DETAIL_LIMIT; n += 1) await act(() => result.current.loadMessageDetail(`m${n}`));
    await act(() => result.current.loadMessageDetail('m1'));
    expect(detailCalls()).toHaveLength(MESSAGE_DETAIL_LIMIT);
    await act(() => result.current.loadMessageDetail(`m${MESSAGE_DETAIL_LIMIT + 1}`));
    expect(result.current.detailFor('m1')).toBeUndefined();
    await act(() => result.current.loadMessageDetail('m1'));
    expect(detailCalls()).toHaveLength(MESSAGE_DETAIL_LIMIT + 2);
  });

  it.each([
    ['a null answer', { ok: null }, DETAIL_NOT_CACHED],
    ['a refusal in plain text', { err: 'invalid args `messageId`' }, 'invalid args `messageId`'],
    ['a refusal of the core', { err: { Database: { message: 'disk I/O error' } } }, 'disk I/O error'],
    ['a broken bridge', { broken: 'bridge gone' }, 'The command bridge failed for get_message_detail: bridge gone'],
  ])('keeps the error of %s and clears it once the detail arrives', async (_name, step, error) => {
    bridge.script('get_message_detail', [step, { ok: message('m1') }]);
    const { result } = renderDetails();
    expect(await act(() => result.current.loadMessageDetail('m1'))).toBeUndefined();
    expect(result.current.errorFor('m1')).toBe(error);
    expect(result.current.detailFor('m1')).toBeUndefined();
    await act(() => result.current.loadMessageDetail('m1'));
    expect(result.current.errorFor('m1')).toBeUndefined();
    expect(result.current.detailFor('m1')).toEqual(message('m1'));
  });

  it('starts empty for a newly selected queue and stores a late answer under the queue it was asked for', async () => {
    bridge.script('get_message_detail', [{ ok: message('m1') }, { ok: message('m2'), delayMs: 20 }, { ok: message('m1') }]);
    const { result, rerender } = renderDetails();
    await act(() => result.current.loadMessageDetail('m1'));
    let late: Promise<unknown> = Promise.resolve();
    act(() => {
      late = result.current.loadMessageDetail('m2');
    });
    rerender({ selected: OTHER_QUEUE });
    await act(() => late);
    expect(result.current.detailFor('m2')).toBeUndefined();
    rerender({ selected: QUEUE });
    expect(result.current.detailFor('m1')).toBeUndefined();
    expect(result.current.detailFor('m2')).toEqual(message('m2'));
    await act(() => result.current.loadMessageDetail('m1'));
    expect(detailCalls().map((call) => call.args)).toEqual([
      { queueId: QUEUE.id, messageId: 'm1' },
      { queueId: QUEUE.id, messageId: 'm2' },
      { queueId: QUEUE.id, messageId: 'm1' },
    ]);
  });

  it('forgets the details, errors and answers under way, and asks the core again', async () => {
    bridge.script('get_message_detail', [
      { ok: message('m1', { external_payload_status: 'manual_resolved' }) },
      { err: 'database is locked' },
      { ok: message('m3', { external_payload_status: 'manual_required' }), delayMs: 20 },
      { ok: message('m1', { external_payload_status: 'auto_resolved' }) },
    ]);
    const { result } = renderDetails();
    await act(() => result.current.loadMessageDetail('m1'));
    await act(() => result.current.loadMessageDetail('m2'));
    expect(result.current.errorFor('m2')).toBeDefined();
    let late: Promise<unknown> = Promise.resolve();
    act(() => {
      late = result.current.loadMessageDetail('m3');
    });
    act(() => result.current.forgetDetails());
    expect(result.current.detailFor('m1')).toBeUndefined();
    expect(result.current.errorFor('m2')).toBeUndefined();
    await act(() => late);
    expect(result.current.detailFor('m3')).toBeUndefined();
    const again = await act(() => result.current.loadMessageDetail('m1'));
    expect(again?.external_payload_status).toBe('auto_resolved');
    expect(result.current.detailFor('m1')?.external_payload_status).toBe('auto_resolved');
  });

  it('does nothing without a selected queue', async () => {
    const { result } = renderDetails(null);
    expect(await act(() => result.current.loadMessageDetail('m1'))).toBeUndefined();
    await act(() => result.current.retrievePayload(message('m1')));
    expect(bridge.commandNames()).toEqual([]);
  });
});

describe('manual S3 retrieval', () => {
  const required = message('m1', { external_payload_status: 'manual_required', external_payload_ref: { key: 'k' } });
  const retrieved = { ...required, external_payload_status: 'manual_resolved' as const, resolved_body: '{"big":true}' };

  it('keeps the answer ahead of the stored detail, shows the retrieval while it runs, and forgets it on request', async () => {
    bridge.script('get_message_detail', { ok: required });
    bridge.script('retrieve_message_payload', { ok: retrieved, delayMs: 20 });
    const { result } = renderDetails();
    await act(() => result.current.loadMessageDetail('m1'));
    let running: Promise<void> = Promise.resolve();
    act(() => {
      running = result.current.retrievePayload(required);
    });
    expect(result.current.retrievingMessageId).toBe('m1');
    await act(() => running);
    expect(result.current.retrievingMessageId).toBeNull();
    expect(bridge.calls.find((call) => call.cmd === 'retrieve_message_payload')?.args).toEqual({
      request: { queue_id: QUEUE.id, message_id: 'm1', region: QUEUE.region },
    });
    expect(result.current.detailFor('m1')).toEqual(retrieved);
    expect(result.current.overrides.get('m1')).toEqual(retrieved);
    expect(await result.current.ensureMessageDetail('m1')).toEqual(retrieved);

    act(() => result.current.clearMessageOverrides());
    expect(result.current.detailFor('m1')).toEqual(required);
    expect(result.current.overrides.size).toBe(0);
  });

  it('drops an answer that arrives after the answers were forgotten or another queue was selected', async () => {
    bridge.script('retrieve_message_payload', { ok: retrieved, delayMs: 20 });
    const { result, rerender } = renderDetails();
    for (const forget of [() => result.current.clearMessageOverrides(), () => rerender({ selected: OTHER_QUEUE })]) {
      let running: Promise<void> = Promise.resolve();
      act(() => {
        running = result.current.retrievePayload(required);
      });
      act(forget);
      await act(() => running);
      expect(result.current.overrides.size).toBe(0);
    }
  });

  it('reports a refusal through the command-error toast and ends the retrieval', async () => {
    const refusal = { AwsCall: { kind: 'access_denied', operation: 's3:GetObject', resource: 'k', message: 'Access Denied' } };
    bridge.script('retrieve_message_payload', { err: refusal });
    const { result } = renderDetails();
    await act(() => result.current.retrievePayload(required));
    expect(showCommandError).toHaveBeenCalledWith(refusal, RETRIEVAL_FAILED);
    expect(console.error).toHaveBeenCalledWith('Failed to retrieve payload from S3:', refusal);
    expect(result.current.retrievingMessageId).toBeNull();
    expect(result.current.overrides.size).toBe(0);
  });
});
