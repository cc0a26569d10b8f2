import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../../bridge/mock';
import type { AwsErrorKind, QueueRecord } from '../../bridge/records';
import type { Connection } from '../connection';
import { fakeConnection, queueRecord } from '../../test/queueFixtures';
import { useQueueCatalogue } from './useQueueCatalogue';
import type { LiveTailControl } from './useQueueSelection';

let bridge: MockBridge;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installMockBridge({ responses: { hydrate_queue_summaries: { ok: null } } });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Lets the bridge's answers and the effects they cause settle, advancing fake time by `ms`. */
const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

const hydrations = () => bridge.calls.filter((call) => call.cmd === 'hydrate_queue_summaries').map((call) => call.args!);

interface Props {
  connection: Connection;
  liveTail?: LiveTailControl;
}

function renderCatalogue(initial: Props) {
  const onSelectionChanged = vi.fn();
  const view = renderHook(
    ({ connection, liveTail }: Props) =>
      useQueueCatalogue({
        connection,
        liveTail: liveTail ?? { isLiveTailing: false, stopLiveTail: async () => true },
        onSelectionChanged,
      }),
    { initialProps: initial },
  );
  return { ...view, onSelectionChanged };
}

function throttledFailure(session: string, queue: QueueRecord, kind: AwsErrorKind = 'throttled') {
  return {
    queue_load_session: session,
    queue_url: queue.url,
    summary: null,
    error: 'Rate exceeded',
    error_detail: {
      AwsCall: { kind, operation: 'sqs:GetQueueAttributes', resource: queue.url, code: 'Throttling', kms_action: null, message: 'Rate exceeded' },
    },
  };
}

const queues = [queueRecord('a'), queueRecord('b'), queueRecord('c')];

describe('queue loading', () => {
  it('hydrates the listed queues in one call tagged with the session, and applies only that session’s summaries', async () => {
    const connection = fakeConnection({ availableQueues: queues });
    const { result, rerender } = renderCatalogue({ connection });
    await settle();
    expect(hydrations()).toHaveLength(1);
    const first = hydrations()[0]!;
    expect(first).toEqual({ region: 'us-east-1', queueUrls: queues.map((q) => q.url), queueLoadSession: expect.any(String) });
    const session = first.queueLoadSession as string;

    act(() => {
      bridge.emit('queue-summary-update', {
        queue_load_session: session,
        queue_url: queues[0]!.url,
        summary: { ...queues[0]!, approximate_message_count: 12, dead_letter_queue: 'c' },
        error: null,
        error_detail: null,
      });
    });
    expect(result.current.queues[0]!.approximate_message_count).toBe(12);
    expect(result.current.isDeadLetterQueue('c')).toBe(true);

    // A region switch begins a new session; a late summary of the old one is dropped.
    const west = [queueRecord('a', { region: 'eu-west-1' })];
    rerender({ connection: fakeConnection({ currentRegion: 'eu-west-1', availableQueues: west }) });
    await settle();
    const second = hydrations()[1]!;
    expect(second.queueLoadSession).not.toBe(session);
    act(() => {
      bridge.emit('queue-summary-update', {
        queue_load_session: session,
        queue_url: west[0]!.url,
        summary: { ...west[0]!, approximate_message_count: 99 },
        error: null,
        error_detail: null,
      });
    });
    expect(result.current.queues).toEqual(west);
  });

  it('retries throttled summaries after 2 s, 4 s and 8 s without a banner, then shows the throttling banner', async () => {
    const { result } = renderCatalogue({ connection: fakeConnection({ availableQueues: queues }) });
    await settle();
    const session = hydrations()[0]!.queueLoadSession as string;
    const failAll = () =>
      act(() => {
        for (const queue of queues) bridge.emit('queue-summary-update', throttledFailure(session, queue));
      });

    failAll();
    for (const delay of [2000, 4000, 8000]) {
      const before = hydrations().length;
      expect(result.current.loadBanner).toBeNull();
      await settle(delay - 1);
      expect(hydrations()).toHaveLength(before);
      await settle(1);
      expect(hydrations()).toHaveLength(before + 1);
      expect(hydrations()[before]).toEqual({ region: 'us-east-1', queueUrls: queues.map((q) => q.url), queueLoadSession: session });
      failAll();
    }
    expect(result.current.loadBanner).toMatchObject({
      title: "3 queues couldn't load",
      icon: 'clock',
      guidance: 'AWS is throttling requests — retrying automatically.',
    });
    await settle(60_000);
    expect(hydrations()).toHaveLength(4);
    expect(result.current.queueLoadFailureMessagesByUrl).toEqual(
      Object.fromEntries(queues.map((queue) => [queue.url, 'Rate exceeded'])),
    );
  });

  it('does not retry when any failure is of another kind', async () => {
    const { result } = renderCatalogue({ connection: fakeConnection({ availableQueues: queues }) });
    await settle();
    const session = hydrations()[0]!.queueLoadSession as string;
    act(() => {
      bridge.emit('queue-summary-update', throttledFailure(session, queues[0]!));
      bridge.emit('queue-summary-update', throttledFailure(session, queues[1]!));
      bridge.emit('queue-summary-update', throttledFailure(session, queues[2]!, 'access_denied'));
    });
    expect(result.current.loadBanner).toMatchObject({ title: "3 queues couldn't load", icon: 'clock', autoRetry: false });
    await settle(20_000);
    expect(hydrations()).toHaveLength(1);
  });

  it('shows "Queue details couldn’t load" when the hydration command is refused', async () => {
    bridge.script('hydrate_queue_summaries', { err: { AwsSdk: { message: 'no service' } } });
    const { result } = renderCatalogue({ connection: fakeConnection({ availableQueues: queues }) });
    await settle();
    expect(result.current.loadBanner).toMatchObject({ title: "Queue details couldn't load", guidance: 'no service' });
  });

  it('ends the connection when a summary failed for want of credentials', async () => {
    const credentialsExpired = vi.fn(() => true);
    renderCatalogue({ connection: fakeConnection({ availableQueues: queues, credentialsExpired }) });
    await settle();
    const event = throttledFailure(hydrations()[0]!.queueLoadSession as string, queues[1]!, 'credentials');
    act(() => {
      bridge.emit('queue-summary-update', event);
    });
    expect(credentialsExpired).toHaveBeenCalledWith({ AwsCall: event.error_detail.AwsCall });
  });

  it('retries by subscribing again, listing again and hydrating the listed queues', async () => {
    const loadQueues = vi.fn(async () => undefined);
    const { result } = renderCatalogue({ connection: fakeConnection({ availableQueues: queues, loadQueues }) });
    await settle();
    const listens = () => bridge.calls.filter((c) => c.cmd === 'plugin:event|listen').length;
    const before = listens();
    await act(() => result.current.retryQueues());
    await settle();
    expect(listens()).toBe(before + 1);
    expect(loadQueues).toHaveBeenCalledTimes(1);
    expect(hydrations()).toHaveLength(2);
    expect(hydrations()[1]!.queueLoadSession).toBe(hydrations()[0]!.queueLoadSession);
  });
});

describe('selection', () => {
  it('selects by URL, stops the live tail of the previous queue first, and keeps the selection when that stop fails', async () => {
    const stopLiveTail = vi.fn(async () => false);
    const { result, rerender, onSelectionChanged } = renderCatalogue({ connection: fakeConnection({ availableQueues: queues }) });
    await act(() => result.current.selectQueue(queues[0]!));
    expect(result.current.selectedQueue).toBe(queues[0]);
    expect(onSelectionChanged).toHaveBeenCalledWith(queues[0]);

    await act(() => result.current.selectQueue(queues[0]!));
    expect(onSelectionChanged).toHaveBeenCalledTimes(1);

    rerender({ connection: fakeConnection({ availableQueues: queues }), liveTail: { isLiveTailing: true, stopLiveTail } });
    await act(() => result.current.selectQueue(queues[1]!));
    expect(stopLiveTail).toHaveBeenCalledTimes(1);
    expect(result.current.selectedQueue).toBe(queues[0]);

    stopLiveTail.mockResolvedValue(true);
    await act(() => result.current.selectQueue(queues[1]!));
    expect(result.current.selectedQueue).toBe(queues[1]);
    expect(onSelectionChanged).toHaveBeenLastCalledWith(queues[1]);
  });

  it('clears the selection when a new listing no longer holds the selected URL', async () => {
    const { result, rerender } = renderCatalogue({ connection: fakeConnection({ availableQueues: queues }) });
    await act(() => result.current.selectQueue(queues[2]!));
    rerender({ connection: fakeConnection({ availableQueues: queues.slice(0, 2) }) });
    await settle();
    expect(result.current.selectedQueue).toBeNull();
    rerender({ connection: fakeConnection({ availableQueues: queues }) });
    expect(result.current.selectedQueue).toBeNull();
  });
});
