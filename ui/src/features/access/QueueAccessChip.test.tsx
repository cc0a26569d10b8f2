import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, installMockBridge, type MockBridge, type MockStep } from '../../bridge/mock';
import type { QueueRecord } from '../../bridge/records';
import { QueueAccessChip } from './QueueAccessChip';
import { EVERYDAY_ACTIONS, arnOf, identityContext, policy, queue, queuePolicy, userCaller } from './testFixtures';

let bridge: MockBridge;
const writeText = vi.fn<(text: string) => Promise<void>>();

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installMockBridge();
  writeText.mockReset().mockResolvedValue(undefined);
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const caller = userCaller();
const everyday = identityContext([policy('sqs-work', [{ Effect: 'Allow', Action: EVERYDAY_ACTIONS, Resource: '*' }])]);
const ORDERS = queue('orders');

function script(details: MockStep | MockStep[], identity: MockStep | MockStep[] = { ok: everyday }) {
  bridge.script('get_queue_details', details);
  bridge.script('get_identity_policy_context', identity);
}

function renderChip(record: QueueRecord = ORDERS, isDeadLetterQueue = false) {
  const view = render(<QueueAccessChip queue={record} caller={caller} isDeadLetterQueue={isDeadLetterQueue} />);
  return {
    ...view,
    select: (next: QueueRecord, dlq = false) => view.rerender(<QueueAccessChip queue={next} caller={caller} isDeadLetterQueue={dlq} />),
  };
}

const chip = () => screen.getByRole('button', { name: /^Queue access: / });

function openLedger() {
  fireEvent.click(chip());
  return screen.getByRole('dialog', { name: 'Queue access' });
}

/** The rows of a ledger section as [label, status] pairs. */
const rowsOf = (section: HTMLElement) =>
  [...section.querySelectorAll(':scope > .queue-access-row')].map((row) => [...row.children].map((cell) => cell.textContent));

describe('the chip', () => {
  it('checks, shows the estimate as soon as the details arrive, then settles the identity part', async () => {
    const details = heldAnswer();
    const identity = heldAnswer();
    script({ ok: ORDERS, until: details.until }, { ok: everyday, until: identity.until });
    renderChip();
    await settle();
    expect(chip().getAttribute('aria-label')).toBe('Queue access: checking');
    expect(chip().dataset.accessIdentity).toBe('pending');
    expect(within(openLedger()).getByText('Checking queue access…')).toBeTruthy();

    details.release();
    await settle();
    // Without the identity's policies nothing beyond the attributes read is known.
    expect(chip().getAttribute('aria-label')).toBe('Queue access: not checked');
    expect(chip().dataset.accessIdentity).toBe('pending');
    expect(bridge.commandNames()).toEqual(['get_queue_details', 'get_identity_policy_context']);

    identity.release();
    await settle();
    expect(chip().getAttribute('aria-label')).toBe('Queue access: full');
    expect(chip().dataset.accessIdentity).toBe('settled');
  });

  it.each([
    ['everyday actions allowed', ORDERS, everyday, false, 'Queue access: full'],
    [
      'receiving denied by the queue policy',
      queue('orders', { policy_json: queuePolicy([{ Effect: 'Deny', Principal: '*', Action: 'sqs:ReceiveMessage', Resource: arnOf('orders') }]) }),
      everyday,
      false,
      'Queue access: blocked',
    ],
    [
      'only browsing without an allow',
      ORDERS,
      identityContext([policy('p', [{ Effect: 'Allow', NotAction: 'sqs:ReceiveMessage', Resource: '*' }])]),
      false,
      'Queue access: not checked',
    ],
    ['sending without an allow', ORDERS, identityContext([policy('p', [{ Effect: 'Allow', NotAction: 'sqs:SendMessage' }])]), false, 'Queue access: blocked'],
    ['a partial identity view', ORDERS, identityContext([], ['ListUserPolicies failed']), false, 'Queue access: not checked'],
  ])('%s', async (_name, record, context, dlq, text) => {
    script({ ok: record }, { ok: context });
    renderChip(record, dlq);
    await settle();
    expect(chip().getAttribute('aria-label')).toBe(text);
  });

  it('drops the answers of an earlier selection and reloads only when the selection changes', async () => {
    const first = heldAnswer();
    const other = queue('payments');
    script([{ ok: ORDERS, until: first.until }, { ok: other }]);
    const view = renderChip();
    await settle();
    view.select(other);
    await settle();
    first.release();
    await settle();
    expect(chip().getAttribute('aria-label')).toBe('Queue access: full');
    expect(bridge.calls.filter((c) => c.cmd === 'get_queue_details').map((c) => c.args?.queueUrl)).toEqual([ORDERS.url, other.url]);
    // The same queue again (a fresh record from a summary update) is no new selection.
    view.select({ ...other, approximate_message_count: 7 });
    await settle();
    expect(bridge.commandNames().filter((name) => name === 'get_queue_details')).toHaveLength(2);
    expect(bridge.commandNames().filter((name) => name === 'get_identity_policy_context')).toHaveLength(1);
  });
});

describe('the ledger', () => {
  it('lists the queue operations, the KMS needs once each and what depends on the target', async () => {
    const record = queue('orders', {
      kms_master_key_id: 'alias/orders',
      policy_json: queuePolicy([{ Effect: 'Deny', Principal: '*', Action: 'sqs:ReceiveMessage', Resource: arnOf('orders') }]),
    });
    script({ ok: record });
    renderChip(record);
    await settle();
    const ledger = openLedger();
    expect(rowsOf(within(ledger).getByRole('region', { name: 'This queue' }))).toEqual([
      ['Browse messages', 'Denied'],
      ['Release / requeue visibility', 'Policy looks ready'],
      ['Publish staged deletes', 'Policy looks ready'],
      ['Send to this queue', 'No allow found'],
      ['kms:Decrypt', 'No allow found'],
      ['kms:GenerateDataKey', 'No allow found'],
    ]);
    expect(rowsOf(within(ledger).getByRole('region', { name: 'Depends on the target' }))).toEqual([
      ['Retrieve offloaded S3 payloads', 'when a message points at a bucket'],
    ]);
    expect(within(ledger).queryByRole('group', { name: 'Redrive source' })).toBeNull();
  });

  it('a dead-letter queue shows its redrive source needs and waits for a destination', async () => {
    script({ ok: ORDERS }, { ok: identityContext([policy('p', [{ Effect: 'Allow', Action: 'sqs:*' }])]) });
    renderChip(ORDERS, true);
    await settle();
    const ledger = openLedger();
    const thisQueue = within(ledger).getByRole('region', { name: 'This queue' });
    expect(rowsOf(thisQueue).map(([label]) => label)).not.toContain('Queue redrive');
    expect(rowsOf(within(thisQueue).getByRole('group', { name: 'Redrive source' }))).toEqual([
      ['sqs:StartMessageMoveTask', 'Policy looks ready'],
      ['sqs:ReceiveMessage', 'Policy looks ready'],
      ['sqs:DeleteMessage', 'Policy looks ready'],
      ['sqs:GetQueueAttributes', 'Ready · verified'],
    ]);
    expect(rowsOf(within(ledger).getByRole('region', { name: 'Depends on the target' }))).toEqual([
      ['Queue redrive', 'when you pick a destination'],
      ['Retrieve offloaded S3 payloads', 'when a message points at a bucket'],
    ]);
  });

  it('a dead-letter queue whose redrive lacks an allow shows it as a queue row', async () => {
    script({ ok: ORDERS });
    renderChip(ORDERS, true);
    await settle();
    const ledger = openLedger();
    expect(rowsOf(within(ledger).getByRole('region', { name: 'This queue' })).at(-1)).toEqual(['Queue redrive', 'No allow found']);
    expect(chip().getAttribute('aria-label')).toBe('Queue access: blocked');
  });

  it('copies the missing statements as a policy and the diagnostics with the details error', async () => {
    script({ ok: ORDERS });
    renderChip(ORDERS, true);
    await settle();
    fireEvent.click(within(openLedger()).getByRole('button', { name: 'Copy missing statements' }));
    await settle();
    expect(JSON.parse(writeText.mock.calls[0]![0])).toEqual({
      Version: '2012-10-17',
      Statement: [{ Sid: 'OmbrelQueueAccess1', Effect: 'Allow', Action: ['sqs:StartMessageMoveTask'], Resource: arnOf('orders') }],
    });
  });

  it('without details: every need unknown, nothing to copy as statements, the error in the diagnostics', async () => {
    script({ err: { AwsCall: { kind: 'access_denied', operation: 'sqs:GetQueueAttributes', resource: 'u', code: null, kms_action: null, message: 'Not yours' } } });
    renderChip();
    await settle();
    const ledger = openLedger();
    expect(rowsOf(within(ledger).getByRole('region', { name: 'This queue' })).map(([, status]) => status)).toEqual([
      'Unknown',
      'Unknown',
      'Unknown',
      'Unknown',
    ]);
    expect((within(ledger).getByRole('button', { name: 'Copy missing statements' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(ledger).getByRole('button', { name: 'Copy diagnostics' }));
    await settle();
    expect(writeText.mock.calls[0]![0]).toContain('\nWarnings:\n- Not yours');
  });

  it('a failed copy is only logged', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    writeText.mockRejectedValue(new Error('denied'));
    script({ ok: ORDERS });
    renderChip();
    await settle();
    const ledger = openLedger();
    fireEvent.click(within(ledger).getByRole('button', { name: 'Copy diagnostics' }));
    await settle();
    expect(logged).toHaveBeenCalledWith('Failed to copy diagnostics:', expect.any(Error));
    expect(screen.getByRole('dialog', { name: 'Queue access' })).toBe(ledger);
  });

  it('closes on Escape and on a press outside', async () => {
    script({ ok: ORDERS });
    renderChip();
    await settle();
    openLedger();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    openLedger();
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
