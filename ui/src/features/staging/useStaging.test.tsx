import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../../bridge/mock';
import type { QueueRecord } from '../../bridge/records';
import { queue } from '../../test/connectionFixtures';
import { message } from '../../test/messageFixtures';
import type { SendValues } from '../send';
import { stagedAction as action } from '../../test/stagingFixtures';
import { useStaging, type StagingInputs } from './useStaging';

let bridge: MockBridge;
const orders = queue('orders');
const listed = [action('id-orders', 'm1'), action('id-billing', 'm2'), action('id-orders', 'm3')];
const refused = { Configuration: { message: 'Message m1 has a staged action that already started executing.' } };

beforeEach(() => {
  bridge = installMockBridge({
    responses: { list_staged_actions: { ok: listed }, list_dead_letter_source_queues: { ok: [] } },
  });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

const argsOf = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const listCalls = () => argsOf('list_staged_actions');

function inputs(patch: Partial<StagingInputs> = {}) {
  return {
    selectedMessageIds: [] as string[],
    toast: { showToast: vi.fn(), showCommandError: vi.fn() },
    onMessagesChanged: vi.fn(),
    ...patch,
  };
}

/** The controller with "orders" selected and its first list read. */
async function setup(patch: Partial<StagingInputs> = {}, selected: QueueRecord | null = orders) {
  const given = inputs(patch);
  const view = renderHook(({ selected: queueRecord }) => useStaging(queueRecord, given), { initialProps: { selected } });
  if (selected) await waitFor(() => expect(view.result.current.stagedActions).toHaveLength(2));
  return { ...view, given };
}

const deleteOf = (messageId: string) => ({
  queue_id: orders.id,
  queue_name: 'orders',
  queue_url: orders.url,
  queue_region: 'us-east-1',
  message_id: messageId,
  action_type: 'delete',
  delete_original: false,
});

describe('staged state', () => {
  it('lists every queue’s actions once per selected queue, keeping the selected queue’s by message id', async () => {
    const { result, rerender } = await setup();
    expect(result.current.stagedCountByQueueId).toEqual({ 'id-orders': 2, 'id-billing': 1 });
    expect([...result.current.stagedByMessageId.keys()]).toEqual(['m1', 'm3']);
    expect(listCalls()).toEqual([{ request: {} }]);
    expect(argsOf('list_dead_letter_source_queues')).toEqual([{ queueUrl: orders.url, region: 'us-east-1' }]);

    // A replaced record of the same queue reads nothing again.
    rerender({ selected: { ...orders, approximate_message_count: 5 } });
    expect(listCalls()).toHaveLength(1);

    rerender({ selected: null });
    expect(result.current.stagedActions).toEqual([]);
    expect(result.current.stagedCountByQueueId).toEqual({ 'id-orders': 2, 'id-billing': 1 });
    expect(listCalls()).toHaveLength(1);
  });

  it('empties everything when a refresh fails, and keeps only the latest answer', async () => {
    bridge.script('list_staged_actions', [{ ok: listed, delayMs: 40 }, { ok: [action('id-billing', 'm9')] }]);
    const { result, rerender } = renderHook(({ selected }) => useStaging(selected, inputs()), {
      initialProps: { selected: orders },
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

  it('keeps the source queue URLs of the selected queue only', async () => {
    bridge.script('list_dead_letter_source_queues', { ok: ['https://sqs/orders-src'] });
    const { result, rerender } = await setup();
    await waitFor(() => expect(result.current.sendDialog.sourceQueueUrls).toEqual(['https://sqs/orders-src']));
    bridge.script('list_dead_letter_source_queues', { err: 'denied' });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    rerender({ selected: queue('billing') });
    expect(result.current.sendDialog.sourceQueueUrls).toEqual([]);
    await waitFor(() => expect(error).toHaveBeenCalledWith('Failed to resolve redrive source queue:', 'denied'));
  });
});

describe('staging operations', () => {
  it.each([
    {
      name: 'a single delete',
      run: (s: ReturnType<typeof useStaging>) => s.stageSingleAction('delete', 'm7'),
      cmd: 'upsert_staged_action',
      args: { request: deleteOf('m7') },
    },
    {
      name: 'a bulk delete of the selection, in ticking order',
      run: (s: ReturnType<typeof useStaging>) => s.stageSelected('delete'),
      cmd: 'upsert_staged_actions',
      args: { request: { actions: [deleteOf('m5'), deleteOf('m2')] } },
    },
    {
      name: 'a removal',
      run: (s: ReturnType<typeof useStaging>) => void s.removeAction(action('id-orders', 'm3')),
      cmd: 'remove_staged_action',
      args: { request: { queue_id: 'id-orders', message_id: 'm3' } },
    },
  ])('stages $name exactly, then reads the list again', async ({ run, cmd, args }) => {
    bridge.script(cmd, { ok: null });
    const { result } = await setup({ selectedMessageIds: new Set(['m5', 'm2']) });
    act(() => run(result.current));
    await waitFor(() => expect(listCalls()).toHaveLength(2));
    expect(argsOf(cmd)).toEqual([args]);
  });

  it.each([
    ['upsert_staged_action', 'Failed to stage action', (s: ReturnType<typeof useStaging>) => s.stageSingleAction('delete', 'm1')],
    ['upsert_staged_actions', 'Failed to stage bulk actions', (s: ReturnType<typeof useStaging>) => s.stageSelected('delete')],
    ['remove_staged_action', 'Failed to remove staged action', (s: ReturnType<typeof useStaging>) => void s.removeAction(listed[0]!)],
  ])('shows a refused %s with "%s" and keeps the staged state', async (cmd, fallback, run) => {
    bridge.script(cmd, { err: refused });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { result, given } = await setup({ selectedMessageIds: ['m1'] });
    act(() => run(result.current));
    await waitFor(() => expect(given.toast.showCommandError).toHaveBeenCalledWith(refused, fallback));
    expect(error).toHaveBeenCalledWith(`${fallback}:`, refused);
    expect(listCalls()).toHaveLength(1);
    expect(result.current.stagedActions).toHaveLength(2);
  });

  it('says what is missing instead of staging a bulk action', async () => {
    const { result, given } = await setup();
    act(() => result.current.stageSelected('delete'));
    expect(given.toast.showToast).toHaveBeenLastCalledWith('Select one or more messages first', 'error');

    const withSelection = await setup({ selectedMessageIds: ['m1', 'm3'] });
    act(() => withSelection.result.current.stageSelected('edit_send'));
    expect(withSelection.given.toast.showToast).toHaveBeenCalledWith('Edit & Send is available for one message at a time');
    expect(bridge.commandNames().filter((cmd) => cmd.startsWith('upsert'))).toEqual([]);
    expect(withSelection.result.current.sendDialog.isOpen).toBe(false);
  });

  it('does nothing without a selected queue', async () => {
    const { result, given } = await setup({ selectedMessageIds: ['m1'] }, null);
    act(() => {
      result.current.stageSingleAction('delete', 'm1');
      result.current.stageSingleAction('send', 'm1');
      result.current.stageSelected('delete');
    });
    await act(() => result.current.clearActions());
    await expect(result.current.publishActions()).resolves.toEqual({ total: 0, success: 0, failed: 0, details: [] });
    expect(bridge.commandNames().filter((cmd) => cmd !== 'list_dead_letter_source_queues')).toEqual([]);
    expect(result.current.sendDialog.isOpen).toBe(false);
    expect(given.toast.showToast).not.toHaveBeenCalled();
  });
});

describe('the send message dialog', () => {
  const values: SendValues = {
    targetQueueId: 'id-billing',
    targetQueueUrl: 'http://localhost:4566/000000000000/billing',
    targetQueueName: 'billing',
    deleteOriginal: true,
    editedBody: '{"a":1}',
    editedAttributes: {},
  };

  it('opens for the selection, checks the originals, stages one send per message and forgets them', async () => {
    bridge.script('get_live_message_status', {
      ok: [
        { message_id: 'm5', actionable: true, received_at: null, visibility_deadline: null },
        { message_id: 'm2', actionable: true, received_at: null, visibility_deadline: null },
      ],
    });
    bridge.script('upsert_staged_actions', { ok: [] });
    const { result } = await setup({ selectedMessageIds: ['m5', 'm2'] });
    act(() => result.current.stageSelected('send'));
    expect(result.current.sendDialog).toMatchObject({ isOpen: true, mode: 'send', messageIds: ['m5', 'm2'], editMessage: null });
    expect(result.current.sendDialog.deleteOriginalAvailability).toBe('checking');
    await waitFor(() => expect(result.current.sendDialog.deleteOriginalAvailability).toBe('available'));
    expect(argsOf('get_live_message_status')).toEqual([{ request: { queue_url: orders.url, message_ids: ['m5', 'm2'] } }]);

    let staged = false;
    await act(async () => {
      staged = await result.current.sendDialog.submit(values);
    });
    expect(staged).toBe(true);
    const send = (messageId: string) => ({
      ...deleteOf(messageId),
      action_type: 'send',
      target_queue_id: 'id-billing',
      target_queue_url: values.targetQueueUrl,
      target_queue_name: 'billing',
      delete_original: true,
    });
    expect(argsOf('upsert_staged_actions')).toEqual([{ request: { actions: [send('m5'), send('m2')] } }]);
    expect(listCalls()).toHaveLength(2);
    expect(result.current.sendDialog.messageIds).toEqual([]);
  });

  it('edits one message prefilled from its staged edit, and keeps the dialog when staging is refused', async () => {
    const edit = action('id-orders', 'm3', { action_type: 'edit_send', edited_body: '{"b":2}' });
    bridge.script('list_staged_actions', { ok: [action('id-orders', 'm1'), edit] });
    bridge.script('upsert_staged_actions', { err: refused });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { result, given } = await setup();
    const detail = message('m3', { queue_id: orders.id });
    act(() => result.current.stageEditSend(detail));
    expect(result.current.sendDialog).toMatchObject({ isOpen: true, mode: 'edit_send', messageIds: ['m3'], editMessage: detail, stagedEdit: edit });

    let staged = true;
    await act(async () => {
      staged = await result.current.sendDialog.submit(values);
    });
    expect(staged).toBe(false);
    expect(given.toast.showCommandError).toHaveBeenCalledWith(refused, 'Failed to stage send actions');
    expect(argsOf('upsert_staged_actions')).toEqual([
      {
        request: {
          actions: [
            {
              ...deleteOf('m3'),
              action_type: 'edit_send',
              target_queue_id: 'id-billing',
              target_queue_url: values.targetQueueUrl,
              target_queue_name: 'billing',
              delete_original: true,
              edited_body: '{"a":1}',
              edited_attributes: {},
            },
          ],
        },
      },
    ]);
    expect(result.current.sendDialog).toMatchObject({ isOpen: true, messageIds: ['m3'], editMessage: detail });

    act(() => result.current.sendDialog.changeOpen(false));
    expect(result.current.sendDialog).toMatchObject({ isOpen: false, messageIds: [], editMessage: null, stagedEdit: null });
  });
});

describe('clearing', () => {
  it.each([
    [1, 'Clear 1 staged action for "orders"?'],
    [2, 'Clear 2 staged actions for "orders"?'],
  ])('asks with %i action(s) and clears the queue when confirmed', async (count, question) => {
    bridge.script('list_staged_actions', { ok: listed.filter((a) => a.queue_id === 'id-orders').slice(0, count) });
    bridge.script('clear_staged_actions', { ok: null });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { result } = renderHook(() => useStaging(orders, inputs()));
    await waitFor(() => expect(result.current.stagedActions).toHaveLength(count));
    await act(() => result.current.clearActions());
    expect(confirm).toHaveBeenCalledWith(question);
    expect(argsOf('plugin:dialog|message')[0]).toMatchObject({ title: 'Clear Staged Actions' });
    expect(JSON.stringify(argsOf('plugin:dialog|message')[0])).toContain('Clear Actions');
    expect(argsOf('clear_staged_actions')).toEqual([{ request: { queue_id: orders.id } }]);
    expect(listCalls()).toHaveLength(2);
  });

  it('calls nothing when declined, and shows the fixed text when refused', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { result, given } = await setup();
    await act(() => result.current.clearActions());
    expect(argsOf('clear_staged_actions')).toEqual([]);

    confirm.mockReturnValue(true);
    bridge.script('clear_staged_actions', { err: { AwsCall: { kind: 'other', operation: 'x', resource: 'y', message: 'not shown' } } });
    await act(() => result.current.clearActions());
    expect(given.toast.showToast).toHaveBeenCalledWith('Failed to clear staged actions', 'error');
    expect(listCalls()).toHaveLength(1);
  });
});

describe('publishing', () => {
  const summary = { total: 1, success: 1, failed: 0, details: [] };

  it('publishes the selected queue, then refreshes the messages and the staged list', async () => {
    bridge.script('publish_staged_actions', { ok: summary });
    // Answers the number of calls made before it ran.
    const onMessagesChanged = vi.fn((_queueId: string) => bridge.calls.length);
    const { result } = await setup({ onMessagesChanged });
    await expect(act(() => result.current.publishActions())).resolves.toEqual(summary);
    expect(argsOf('publish_staged_actions')).toEqual([{ request: { queue_id: orders.id } }]);
    expect(onMessagesChanged).toHaveBeenCalledWith(orders.id);
    // The messages first, then the staged list.
    expect(bridge.commandNames().slice(-2)).toEqual(['publish_staged_actions', 'list_staged_actions']);
    expect(onMessagesChanged).toHaveReturnedWith(bridge.calls.length - 1);
  });

  it('passes a refusal on after the same refreshes, and refreshes the list when the messages fail', async () => {
    bridge.script('publish_staged_actions', { err: 'Another publish of this queue is running' });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const onMessagesChanged = vi.fn(async () => {
      throw new Error('query failed');
    });
    const { result } = await setup({ onMessagesChanged });
    await expect(act(() => result.current.publishActions())).rejects.toBe('Another publish of this queue is running');
    expect(onMessagesChanged).toHaveBeenCalledWith(orders.id);
    expect(error).toHaveBeenCalledWith('Failed to refresh messages after publish:', new Error('query failed'));
    expect(listCalls()).toHaveLength(2);
  });
});
