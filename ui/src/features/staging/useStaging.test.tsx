import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../../bridge/mock';
import type { QueueRecord, StagedAction } from '../../bridge/records';
import { queue } from '../connection/testFixtures';
import { useStaging } from './useStaging';

let bridge: MockBridge;

const action = (queueId: string, messageId: string): StagedAction => ({
  id: `${queueId}/${messageId}`,
  queue_id: queueId,
  message_id: messageId,
  action_type: 'delete',
  target_queue_id: null,
  target_queue_url: null,
  target_queue_name: null,
  edited_body: null,
  edited_attributes: null,
  delete_original: false,
  execution_state: 'pending',
  last_status: null,
  last_reason: null,
  updated_at: '2024-01-01T00:00:00Z',
});

const listed = [action('id-orders', 'm1'), action('id-billing', 'm2'), action('id-orders', 'm3')];

beforeEach(() => {
  bridge = installMockBridge({ responses: { list_staged_actions: { ok: listed } } });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

const listCalls = () => bridge.calls.filter((call) => call.cmd === 'list_staged_actions');

describe('staged state', () => {
  it('lists every queue’s actions once per selected queue, keeping the selected queue’s by message id', async () => {
    const { result, rerender } = renderHook(({ selected }) => useStaging(selected), {
      initialProps: { selected: queue('orders') as QueueRecord | null },
    });
    await waitFor(() => expect(result.current.stagedActions).toHaveLength(2));
    expect(result.current.stagedCountByQueueId).toEqual({ 'id-orders': 2, 'id-billing': 1 });
    expect([...result.current.stagedByMessageId.keys()]).toEqual(['m1', 'm3']);
    expect(listCalls()).toEqual([{ cmd: 'list_staged_actions', args: { request: {} } }]);

    // A replaced record of the same queue reads nothing again.
    rerender({ selected: { ...queue('orders'), approximate_message_count: 5 } });
    expect(listCalls()).toHaveLength(1);

    rerender({ selected: null });
    expect(result.current.stagedActions).toEqual([]);
    expect(result.current.stagedCountByQueueId).toEqual({ 'id-orders': 2, 'id-billing': 1 });
    expect(listCalls()).toHaveLength(1);
  });

  it('empties everything when a refresh fails, and keeps only the latest answer', async () => {
    bridge.script('list_staged_actions', [{ ok: listed, delayMs: 40 }, { ok: [action('id-billing', 'm9')] }]);
    const { result, rerender } = renderHook(({ selected }) => useStaging(selected), {
      initialProps: { selected: queue('orders') },
    });
    rerender({ selected: queue('billing') });
    await waitFor(() => expect(result.current.stagedActions.map((a) => a.message_id)).toEqual(['m9']));
    await new Promise((resolve) => setTimeout(resolve, 60));
    expect(result.current.stagedCountByQueueId).toEqual({ 'id-billing': 1 });

    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.script('list_staged_actions', { err: { Database: { message: 'locked' } } });
    await act(() => result.current.refresh());
    expect(result.current.stagedActions).toEqual([]);
    expect(result.current.stagedCountByQueueId).toEqual({});
    expect(error).toHaveBeenCalledWith('Failed to load staged actions:', { Database: { message: 'locked' } });
  });
});
