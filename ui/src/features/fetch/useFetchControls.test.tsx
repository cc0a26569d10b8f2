import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, installMockBridge, type MockBridge } from '../../bridge/mock';
import type { CacheStats, QueueRecord } from '../../bridge/records';
import { Toast } from '../../components/ui/Toast';
import { useToast } from '../../hooks/useToast';
import type { Connection } from '../connection';
import { fakeConnection, fetchResult, queueRecord } from '../../test/queueFixtures';
import { FetchControlsSection } from './FetchControlsSection';
import type { CacheStatsState } from '../messages';
import type { ReleaseAnswer } from '../held-messages';
import { useFetchControls, type FetchControls } from './useFetchControls';
import { useFetchSettings } from './useFetchSettings';

let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge({});
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

const orders = queueRecord('orders');
const billing = queueRecord('billing');

interface HarnessProps {
  selectedQueue: QueueRecord | null;
  connection?: Connection;
  stats?: CacheStats | null;
  releaseAnswers?: ReleaseAnswer[];
}

function setup(initial: HarnessProps) {
  const onQueueRefreshed = vi.fn();
  const onCacheCleared = vi.fn();
  const setCleared = vi.fn();
  const requestRelease = vi.fn(async () => 'not_needed' as ReleaseAnswer);
  for (const answer of initial.releaseAnswers ?? []) requestRelease.mockResolvedValueOnce(answer);
  // Records whether the error toast was already up when the release dialog was let go.
  const reportReleaseRefused = vi.fn(() => toastText());
  // The controls of the last render: a press that reaches "Clear Cache" before its disabled state
  // is drawn calls the handler of that render.
  let shown: FetchControls | undefined;

  function Harness({ selectedQueue, connection = fakeConnection(), stats = null }: HarnessProps) {
    const toast = useToast();
    const settings = useFetchSettings();
    const cacheStats: CacheStatsState = { stats, reload: async () => undefined, setCleared, forget: () => undefined };
    const fetch = useFetchControls({
      selectedQueue,
      settings,
      connection,
      cacheStats,
      requestRelease,
      reportReleaseRefused,
      onQueueRefreshed,
      onCacheCleared,
      toast,
    });
    shown = fetch;
    return (
      <>
        <FetchControlsSection fetch={fetch} hasSelectedQueue={selectedQueue !== null} />
        <button type="button" onClick={() => void fetch.fetchSelected()}>
          menu refresh
        </button>
        {fetch.clearConfirmation}
        <Toast toast={toast.toast} onDismiss={toast.dismissToast} />
      </>
    );
  }

  const view = render(<Harness {...initial} />);
  const clearCache = () => void shown?.clearCache();
  return { ...view, rerender: (props: HarnessProps) => view.rerender(<Harness {...props} />), onQueueRefreshed, onCacheCleared, setCleared, requestRelease, reportReleaseRefused, clearCache };
}

const button = (name: string) => screen.getByRole('button', { name });
const toastText = () => screen.queryByRole('alert')?.textContent ?? null;
const calls = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const credentialsError = {
  AwsCall: { kind: 'credentials', operation: 'sqs:ReceiveMessage', resource: 'q', code: null, kms_action: null, message: 'Token expired' },
};

async function listeningTo(name: string) {
  await vi.waitFor(() => expect(bridge.calls.some((c) => c.cmd === 'plugin:event|listen' && c.args?.event === name)).toBe(true));
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

describe('fetching', () => {
  it('reads the count field: empty disables "Fetch Messages", 10,000 is accepted and 10,001 is not', () => {
    setup({ selectedQueue: orders });
    const count = screen.getByLabelText('Message count');
    expect(count.id).toBe('queue-sidebar-fetch-count');
    for (const [entry, enabled] of [['', false], ['10000', true], ['10001', false], ['1', true]] as const) {
      fireEvent.change(count, { target: { value: entry } });
      expect(button('Fetch Messages').hasAttribute('disabled')).toBe(!enabled);
    }
  });

  it('answers a menu fetch with an empty count with the count toast, and calls nothing', () => {
    setup({ selectedQueue: orders });
    fireEvent.change(screen.getByLabelText('Message count'), { target: { value: '' } });
    fireEvent.click(button('menu refresh'));
    expect(toastText()).toBe('Enter a message count between 1 and 10,000');
    expect(calls('fetch_messages')).toHaveLength(0);
  });

  it.each([
    ['720', 43_200],
    ['', 0],
  ])('sends a visibility of "%s" minutes as %i seconds, shows the fetch running, then the result', async (minutes, seconds) => {
    const answer = heldAnswer();
    bridge.script('fetch_messages', { ok: fetchResult('held_messages_block_further_receive', 1), until: answer.until });
    const { onQueueRefreshed } = setup({ selectedQueue: orders });
    fireEvent.change(screen.getByLabelText('Visibility timeout'), { target: { value: minutes } });
    fireEvent.click(button('Fetch Messages'));
    const running = await screen.findByRole('button', { name: 'Fetching...' });
    expect(running.hasAttribute('disabled')).toBe(true);
    expect(button('Cancel Fetch')).toBeTruthy();
    answer.release();
    await vi.waitFor(() => expect(screen.queryByRole('button', { name: 'Fetch Messages' })).not.toBeNull());
    expect(calls('fetch_messages')).toEqual([
      {
        request: {
          queue_id: orders.id,
          queue_name: 'orders',
          queue_url: orders.url,
          region: 'us-east-1',
          max_messages: 100,
          visibility_timeout: seconds,
        },
      },
    ]);
    expect(toastText()).toBe(
      'SQS would not return more messages while Ombrel still holds 1 message delivery. Common on FIFO queues, where in-flight messages lock the rest of their group.',
    );
    expect(onQueueRefreshed).toHaveBeenCalledWith(orders.id);
    expect(screen.queryByRole('button', { name: 'Cancel Fetch' })).toBeNull();
  });

  it.each([
    ['a result that failed', { ok: fetchResult('failed', 0, credentialsError) }],
    ['a refusal', { err: credentialsError }],
  ])('sends a credentials failure (%s) back to the start screen with no toast', async (_name, step) => {
    bridge.script('fetch_messages', step);
    const credentialsExpired = vi.fn(() => true);
    setup({ selectedQueue: orders, connection: fakeConnection({ credentialsExpired }) });
    fireEvent.click(button('Fetch Messages'));
    await vi.waitFor(() => expect(credentialsExpired).toHaveBeenCalledWith(credentialsError));
    await vi.waitFor(() => expect(button('Fetch Messages').hasAttribute('disabled')).toBe(false));
    expect(toastText()).toBeNull();
  });

  it('shows a refused fetch with the AWS message, else "Failed to fetch messages"', async () => {
    bridge.script('fetch_messages', [{ err: { QueueNotFound: { queue_name: 'orders' } } }, { err: { AwsCall: { ...credentialsError.AwsCall, kind: 'network', message: 'Connection reset' } } }]);
    setup({ selectedQueue: orders });
    fireEvent.click(button('Fetch Messages'));
    await vi.waitFor(() => expect(toastText()).toBe('Failed to fetch messages'));
    await vi.waitFor(() => expect(button('Fetch Messages').hasAttribute('disabled')).toBe(false));
    fireEvent.click(button('Fetch Messages'));
    await vi.waitFor(() => expect(toastText()).toBe('Connection reset'));
  });

  it('shows nothing for a result of a queue that is no longer selected, and frees the controls', async () => {
    const answer = heldAnswer();
    bridge.script('fetch_messages', { ok: fetchResult('cancelled', 4), until: answer.until });
    const { rerender, onQueueRefreshed } = setup({ selectedQueue: orders });
    fireEvent.click(button('Fetch Messages'));
    await screen.findByRole('button', { name: 'Fetching...' });
    rerender({ selectedQueue: billing });
    // Another queue's fetch blocks this one, without the running-fetch look.
    expect(button('Fetch Messages').hasAttribute('disabled')).toBe(true);
    expect(screen.queryByRole('button', { name: 'Cancel Fetch' })).toBeNull();
    answer.release();
    await vi.waitFor(() => expect(button('Fetch Messages').hasAttribute('disabled')).toBe(false));
    expect(toastText()).toBeNull();
    expect(onQueueRefreshed).not.toHaveBeenCalled();
  });
});

describe('cancelling', () => {
  it.each([
    [{ ok: false }, 'No fetch in progress to cancel'],
    [{ err: 'Command cancel_fetch_messages not found' }, 'Failed to cancel fetch'],
  ])('answers a cancel %j with "%s" and allows another cancel', async (step, text) => {
    const fetchAnswer = heldAnswer();
    const cancelAnswer = heldAnswer();
    bridge.script('fetch_messages', { ok: fetchResult('requested_count_reached', 100), until: fetchAnswer.until });
    bridge.script('cancel_fetch_messages', { ...step, until: cancelAnswer.until });
    setup({ selectedQueue: orders });
    fireEvent.click(button('Fetch Messages'));
    fireEvent.click(await screen.findByRole('button', { name: 'Cancel Fetch' }));
    expect(button('Canceling...').hasAttribute('disabled')).toBe(true);
    cancelAnswer.release();
    await vi.waitFor(() => expect(toastText()).toBe(text));
    expect(button('Cancel Fetch').hasAttribute('disabled')).toBe(false);
    expect(calls('cancel_fetch_messages')).toEqual([{ request: { queue_url: orders.url } }]);
    fetchAnswer.release();
  });
});

describe('live tail', () => {
  it('toggles the selected queue’s live tail and goes off only for a stop event naming it', async () => {
    bridge.script('toggle_live_tail', { ok: null });
    setup({ selectedQueue: orders });
    await listeningTo('live-tail-stopped');
    fireEvent.click(button('Live Tail'));
    await screen.findByRole('button', { name: 'Stop Tail' });
    expect(calls('toggle_live_tail')).toEqual([
      { request: { queue_id: orders.id, queue_name: 'orders', queue_url: orders.url, region: 'us-east-1', active: true } },
    ]);

    act(() => {
      bridge.emit('live-tail-stopped', { queue_id: billing.id, reason: 'the receive failed' });
    });
    expect(toastText()).toBe('Live tail stopped: the receive failed');
    expect(button('Stop Tail')).toBeTruthy();

    act(() => {
      bridge.emit('live-tail-stopped', { queue_id: orders.id, reason: 'a message keeps coming back' });
    });
    expect(toastText()).toBe('Live tail stopped: a message keeps coming back');
    expect(button('Live Tail')).toBeTruthy();
  });

  it('goes off without a toast for the stop the switch asked for', async () => {
    const stopAnswer = heldAnswer();
    bridge.script('toggle_live_tail', [{ ok: true }, { ok: false, until: stopAnswer.until }]);
    setup({ selectedQueue: orders });
    await listeningTo('live-tail-stopped');
    fireEvent.click(button('Live Tail'));
    await screen.findByRole('button', { name: 'Stop Tail' });
    fireEvent.click(button('Stop Tail'));
    // The core announces the stop before it answers.
    act(() => {
      bridge.emit('live-tail-stopped', { queue_id: orders.id, reason: 'it was turned off' });
    });
    stopAnswer.release();
    await screen.findByRole('button', { name: 'Live Tail' });
    expect(toastText()).toBeNull();
  });

  it('shows the tail only while its queue is selected, and forgets it when a stop names it', async () => {
    bridge.script('toggle_live_tail', { ok: null });
    const { rerender } = setup({ selectedQueue: orders });
    await listeningTo('live-tail-stopped');
    fireEvent.click(button('Live Tail'));
    await screen.findByRole('button', { name: 'Stop Tail' });

    rerender({ selectedQueue: null });
    expect(button('Live Tail')).toBeTruthy();
    rerender({ selectedQueue: orders });
    expect(button('Stop Tail')).toBeTruthy();

    rerender({ selectedQueue: null });
    act(() => {
      bridge.emit('live-tail-stopped', { queue_id: orders.id, reason: '' });
    });
    rerender({ selectedQueue: orders });
    expect(button('Live Tail')).toBeTruthy();
    expect(toastText()).toBeNull();
  });

  it('keeps the flag when the toggle is refused', async () => {
    bridge.script('toggle_live_tail', { err: { Internal: { message: 'boom' } } });
    setup({ selectedQueue: orders });
    fireEvent.click(button('Live Tail'));
    await vi.waitFor(() => expect(toastText()).toBe('Failed to toggle live tail'));
    expect(button('Live Tail')).toBeTruthy();
  });

  it('refreshes the list for live-tail updates of the selected queue only', async () => {
    const { onQueueRefreshed } = setup({ selectedQueue: orders });
    await listeningTo('live-tail-update');
    act(() => {
      bridge.emit('live-tail-update', { queue_id: billing.id, new_message_count: 2 });
      bridge.emit('live-tail-update', { queue_id: orders.id, new_message_count: 3 });
    });
    expect(onQueueRefreshed.mock.calls).toEqual([[orders.id]]);
  });
});

describe('clearing the cache', () => {
  it('is disabled without cached messages', () => {
    setup({ selectedQueue: orders, stats: { message_count: 0, last_cached: null } });
    expect(button('Clear Cache').hasAttribute('disabled')).toBe(true);
  });

  it('with held messages shows only the release confirmation, then clears', async () => {
    bridge.script('clear_queue_cache', { ok: null });
    const { requestRelease, setCleared, onCacheCleared } = setup({
      selectedQueue: orders,
      stats: { message_count: 3, last_cached: null },
      releaseAnswers: ['confirmed'],
    });
    fireEvent.click(button('Clear Cache'));
    await vi.waitFor(() => expect(onCacheCleared).toHaveBeenCalledWith(orders.id));
    expect(requestRelease).toHaveBeenCalledTimes(1);
    expect(requestRelease).toHaveBeenCalledWith({ kind: 'clear_queue_cache', queue_id: orders.id });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(calls('clear_queue_cache')).toEqual([{ queueId: orders.id }]);
    expect(setCleared).toHaveBeenCalledTimes(1);
  });

  it('without held messages asks in its own dialog, and asks the release again before clearing', async () => {
    bridge.script('clear_queue_cache', { ok: null });
    const { requestRelease, onCacheCleared } = setup({ selectedQueue: orders, stats: { message_count: 1234, last_cached: null } });
    fireEvent.click(button('Clear Cache'));
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('Clear message cache')).toBeTruthy();
    expect(dialog.textContent).toContain('Clear 1,234 cached messages for "orders"? This only removes local cache data.');
    expect(dialog.textContent).toContain('Nothing is deleted from SQS.');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Clear Cache' }));
    await vi.waitFor(() => expect(onCacheCleared).toHaveBeenCalledWith(orders.id));
    expect(requestRelease).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['the release is declined', ['declined'] as ReleaseAnswer[], false],
    ['the clear dialog is cancelled', ['not_needed'] as ReleaseAnswer[], true],
  ])('clears nothing when %s', async (_name, releaseAnswers, cancelDialog) => {
    const { onCacheCleared } = setup({ selectedQueue: orders, stats: { message_count: 1, last_cached: null }, releaseAnswers });
    fireEvent.click(button('Clear Cache'));
    if (cancelDialog) {
      const dialog = await screen.findByRole('dialog');
      expect(dialog.textContent).toContain('Clear 1 cached message for "orders"?');
      fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    }
    await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
    expect(calls('clear_queue_cache')).toHaveLength(0);
    expect(onCacheCleared).not.toHaveBeenCalled();
  });

  it.each([
    { held: 'with held messages released first', releaseAnswers: ['confirmed'] as ReleaseAnswer[], answer: { ok: null }, asked: 1 },
    { held: 'with nothing held', releaseAnswers: [] as ReleaseAnswer[], answer: { err: { Database: { message: 'disk I/O error' } } }, asked: 2 },
  ])('shows the clear running $held until it answers, and starts no second one nor a fetch', async ({ releaseAnswers, answer, asked }) => {
    const held = heldAnswer();
    bridge.script('clear_queue_cache', { ...answer, until: held.until });
    const { requestRelease, clearCache } = setup({ selectedQueue: orders, stats: { message_count: 8000, last_cached: null }, releaseAnswers });
    // A double click asks once.
    fireEvent.click(button('Clear Cache'));
    fireEvent.click(button('Clear Cache'));
    if (releaseAnswers.length === 0) {
      fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Clear Cache' }));
    }
    const running = await screen.findByRole('button', { name: 'Clearing...' });
    expect(running.hasAttribute('disabled')).toBe(true);
    expect(running.getAttribute('aria-busy')).toBe('true');
    expect(running.querySelector('svg.animate-spin')).not.toBeNull();
    await vi.waitFor(() => expect(calls('clear_queue_cache')).toHaveLength(1));
    // A press while the clear runs, reaching the handler as one would before the disabled button is
    // drawn, asks nothing and clears nothing.
    act(clearCache);
    await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(requestRelease).toHaveBeenCalledTimes(asked);
    // Nor does a fetch of the queue start, from the button or the menu, until the clear answers.
    expect(button('Fetch Messages').hasAttribute('disabled')).toBe(true);
    fireEvent.click(button('menu refresh'));
    await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
    expect(calls('fetch_messages')).toHaveLength(0);

    held.release();
    await vi.waitFor(() => expect(button('Clear Cache').hasAttribute('disabled')).toBe(false));
    expect(button('Fetch Messages').hasAttribute('disabled')).toBe(false);
    expect(screen.queryByRole('button', { name: 'Clearing...' })).toBeNull();
    expect(calls('clear_queue_cache')).toHaveLength(1);
    expect(requestRelease).toHaveBeenCalledTimes(asked);
  });

  it('says "Failed to clear cache" when the clear is refused, after letting the confirmed release dialog go', async () => {
    bridge.script('clear_queue_cache', { err: { QueueNotFound: { queue_name: orders.id } } });
    const { onCacheCleared, reportReleaseRefused } = setup({
      selectedQueue: orders,
      stats: { message_count: 2, last_cached: null },
      releaseAnswers: ['confirmed'],
    });
    fireEvent.click(button('Clear Cache'));
    await vi.waitFor(() => expect(toastText()).toBe('Failed to clear cache'));
    expect(reportReleaseRefused).toHaveBeenCalledTimes(1);
    expect(reportReleaseRefused).toHaveReturnedWith(null);
    expect(onCacheCleared).not.toHaveBeenCalled();
  });

  it('gives the reason the core refused the clear with, such as how to make room on a full disk', async () => {
    const advice = 'The disk is full: free some space, or purge local data to remove the whole cache';
    bridge.script('clear_queue_cache', { err: { Database: { message: advice } } });
    setup({ selectedQueue: orders, stats: { message_count: 2, last_cached: null }, releaseAnswers: ['confirmed'] });
    fireEvent.click(button('Clear Cache'));
    await vi.waitFor(() => expect(toastText()).toBe(`Failed to clear cache: ${advice}`));
  });

  it('lets no release dialog go when nothing was held and the clear is refused', async () => {
    bridge.script('clear_queue_cache', { err: { QueueNotFound: { queue_name: orders.id } } });
    const { reportReleaseRefused } = setup({ selectedQueue: orders, stats: { message_count: 2, last_cached: null } });
    fireEvent.click(button('Clear Cache'));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Clear Cache' }));
    await vi.waitFor(() => expect(toastText()).toBe('Failed to clear cache'));
    expect(reportReleaseRefused).not.toHaveBeenCalled();
  });
});
