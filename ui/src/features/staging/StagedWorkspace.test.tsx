import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { QueueRecord, StagedAction } from '../../bridge/records';
import { TooltipProvider } from '../../components/ui/Tooltip';
import { expectBoundedText, LONG_LETTER } from '../../test/boundedText';
import { mockBridgePerTest } from '../../test/mockBridge';
import { queue } from '../../test/connectionFixtures';
import { StagedWorkspace, type StagedWorkspaceProps } from './StagedWorkspace';
import { stagedAction } from '../../test/stagingFixtures';

const orders = queue('orders');
const bridge = mockBridgePerTest();

function setup(stagedActions: StagedAction[], selectedQueue: QueueRecord | null = orders) {
  const props: StagedWorkspaceProps = {
    stagedActions,
    selectedQueue,
    onRemoveAction: vi.fn(),
    onClearActions: vi.fn(),
    onPublishActions: vi.fn(),
    onRefreshActions: vi.fn(),
    onActionError: vi.fn(),
  };
  render(
    <TooltipProvider>
      <StagedWorkspace {...props} />
    </TooltipProvider>,
  );
  return props;
}

const argsOf = (cmd: string) => bridge().calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const rowOf = (messageId: string) => {
  const row = screen.getAllByRole('row').find((element) => element.getAttribute('data-message-id') === messageId);
  if (!row) throw new Error(`no row for ${messageId}`);
  return row;
};
const cellTexts = (messageId: string) => within(rowOf(messageId)).getAllByRole('cell').map((cell) => cell.textContent);

const unknownSend = stagedAction('id-orders', 'm-unknown', {
  id: 'a-unknown',
  action_type: 'send',
  target_queue_id: 'id-billing',
  target_queue_url: 'https://sqs/billing.fifo',
  target_queue_name: 'billing.fifo',
  execution_state: 'outcome_unknown',
  last_reason: 'Connection reset',
});

describe('the Staged workspace', () => {
  it.each([
    [null, 'Select a queue', 'Choose a queue from the left rail to review staged actions.'],
    [orders, 'No staged messages', 'Stage actions in Inspect Messages to review and publish them here.'],
  ])('shows its empty state (queue %#)', (selectedQueue, title, description) => {
    setup([], selectedQueue);
    expect(screen.getByRole('heading', { name: title })).toBeTruthy();
    expect(screen.getByText(description)).toBeTruthy();
    expect(screen.queryByRole('table')).toBeNull();
  });

  it('lists every action in the order given, with its label, target, chips and reason', () => {
    setup([
      stagedAction('id-orders', 'm1'),
      stagedAction('id-orders', 'm2', {
        action_type: 'send',
        delete_original: true,
        target_queue_name: 'billing',
        execution_state: 'failed',
        last_status: 'failed',
        last_reason: 'Destination queue is no longer available locally',
      }),
      stagedAction('id-orders', 'm3', { action_type: 'edit_send', execution_state: 'delete_pending', delete_original: true }),
    ]);
    const table = screen.getByRole('table', { name: 'Staged actions' });
    expect(within(table).getAllByRole('columnheader').map((cell) => cell.textContent)).toEqual(['Staged', 'Action', 'Message', 'Actions']);
    expect(within(table).getAllByRole('row').slice(1).map((row) => row.getAttribute('data-message-id'))).toEqual(['m1', 'm2', 'm3']);

    expect(cellTexts('m1').slice(1, 3)).toEqual(['Delete', 'm1']);
    expect(within(rowOf('m1')).getByTitle('m1').className).toContain('line-through');
    expect(cellTexts('m2')[1]).toBe('Send & Delete');
    // A failed action is failed in its last status and its execution state: one chip says it.
    expect(cellTexts('m2')[2]).toBe('m2→ billingfailedDestination queue is no longer available locally');
    expect(within(rowOf('m2')).getAllByText('failed')).toHaveLength(1);
    expect(within(rowOf('m2')).getByTitle('m2').className).not.toContain('line-through');
    expect(cellTexts('m3')[2]).toBe('m3delete pendingKeep the copy');

    // Three types: the toolbar counts them.
    const summary = within(screen.getByRole('toolbar', { name: 'Staged actions' })).getAllByRole('listitem');
    expect(summary.map((item) => item.textContent)).toEqual(['1 Delete', '·1 Send & Delete', '·1 Edit, Send & Delete']);
  });

  it('says what to do about an edit that failed for want of a live receipt', () => {
    setup([
      stagedAction('id-orders', 'm-edit', {
        action_type: 'edit_send',
        execution_state: 'failed',
        last_status: 'failed',
        last_reason: 'No valid live receipt handle is available',
      }),
    ]);
    expect(cellTexts('m-edit')[2]).toBe('m-editfailedNo valid live receipt handle is availableFetch the message again, then publish.');
    expect(within(rowOf('m-edit')).getAllByText('failed')).toHaveLength(1);
  });

  it('shows no summary for one type, and hands removal, clearing and publishing to its owner', () => {
    const actions = [stagedAction('id-orders', 'm1', { action_type: 'send' }), stagedAction('id-orders', 'm2', { action_type: 'send', delete_original: true })];
    const props = setup(actions);
    expect(screen.queryAllByRole('listitem')).toEqual([]);
    fireEvent.click(within(rowOf('m2')).getByRole('button', { name: 'Remove staged action' }));
    expect(props.onRemoveAction).toHaveBeenCalledWith(actions[1]);
    fireEvent.click(screen.getByRole('button', { name: 'Clear Queue Actions' }));
    expect(props.onClearActions).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Publish Actions' }));
    expect(props.onPublishActions).toHaveBeenCalledTimes(1);
  });
});

describe('settling uncertain actions', () => {
  it('retries an unknown outcome only after the confirmation, acknowledging a possible duplicate', async () => {
    bridge().script('retry_outcome_unknown_action', { ok: null });
    const props = setup([unknownSend]);
    expect(cellTexts('m-unknown')[2]).toBe('m-unknown→ billing.fifoConnection resetoutcome unknownRetry (may duplicate)Keep original');

    fireEvent.click(screen.getByRole('button', { name: 'Retry (may duplicate)' }));
    let dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('Retry this send?')).toBeTruthy();
    expect(dialog.textContent).toContain(
      'Ombrel could not confirm whether AWS accepted the send for m-unknown. Retrying sends it again, and if the first send did land, the queue can end up holding two copies.',
    );
    expect(dialog.textContent).toContain('Last attempt: Connection reset');
    expect(dialog.textContent).toContain('The retry reuses the original deduplication ID');
    expect(dialog.textContent).toContain('Cancelling leaves the action staged.');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(argsOf('retry_outcome_unknown_action')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Retry (may duplicate)' }));
    dialog = await screen.findByRole('dialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Retry Send' }));
    await waitFor(() => expect(props.onRefreshActions).toHaveBeenCalledTimes(1));
    expect(argsOf('retry_outcome_unknown_action')).toEqual([{ request: { action_id: 'a-unknown', acknowledge_possible_duplicate: true } }]);
  });

  it('leaves out the FIFO paragraph and the last attempt for a standard destination without a reason', async () => {
    setup([{ ...unknownSend, target_queue_url: 'https://sqs/billing', last_reason: null }]);
    fireEvent.click(screen.getByRole('button', { name: 'Retry (may duplicate)' }));
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).not.toContain('deduplication ID');
    expect(dialog.textContent).not.toContain('Last attempt');
  });

  it.each([
    {
      button: 'Keep original',
      action: unknownSend,
      cmd: 'cancel_outcome_unknown_action',
      request: { action_id: 'a-unknown', acknowledge_possible_duplicate: false },
      fallback: 'Failed to keep the original message',
    },
    {
      button: 'Stop trying',
      action: stagedAction('id-orders', 'm4', { id: 'a-4', execution_state: 'send_confirmed' }),
      cmd: 'abandon_staged_action_delete',
      request: { action_id: 'a-4' },
      fallback: 'Failed to abandon the pending delete',
    },
    {
      button: 'Keep the copy',
      action: stagedAction('id-orders', 'm5', { id: 'a-5', action_type: 'send', delete_original: true, execution_state: 'delete_pending' }),
      cmd: 'abandon_staged_action_delete',
      request: { action_id: 'a-5' },
      fallback: 'Failed to abandon the pending delete',
    },
  ])('"$button" calls $cmd and refreshes, or reports a refusal', async ({ button, action, cmd, request, fallback }) => {
    bridge().script(cmd, [{ ok: null }, { err: { Configuration: { message: 'Only an outcome-unknown action can be cancelled' } } }]);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const props = setup([action]);
    fireEvent.click(screen.getByRole('button', { name: button }));
    await waitFor(() => expect(props.onRefreshActions).toHaveBeenCalledTimes(1));
    expect(argsOf(cmd)).toEqual([{ request }]);

    await act(async () => fireEvent.click(screen.getByRole('button', { name: button })));
    await waitFor(() => expect(props.onActionError).toHaveBeenCalledTimes(1));
    expect(props.onActionError).toHaveBeenCalledWith({ Configuration: { message: 'Only an outcome-unknown action can be cancelled' } }, fallback);
    expect(props.onRefreshActions).toHaveBeenCalledTimes(1);
  });
});

describe('a staged row naming a queue with a long character', () => {
  it('draws the target in pieces, its name whole', () => {
    const name = `Q ${LONG_LETTER}`;
    setup([stagedAction('id-orders', 'm1', { action_type: 'send', target_queue_id: 'id-q', target_queue_url: 'https://sqs/q', target_queue_name: name })]);
    expectBoundedText(rowOf('m1'), `→ ${name}`);
  });
});
