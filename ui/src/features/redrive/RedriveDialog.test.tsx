import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, installMockBridge, type MockBridge, type MockStep } from '../../bridge/mock';
import type { CallerIdentity, IdentityPolicyContext, QueueRecord } from '../../bridge/records';
import { buildRedriveAccessModel, QUEUE_DETAILS_TIMEOUT_MS, type AccessOperation, type OperationAssessment, type RedriveAccessInput, type RedriveAccessModel } from '../access';
import { installPopupPolyfills, queue } from '../../test/connectionFixtures';
import RedriveDialog from './RedriveDialog';
import { detailed, fifoQueue, moveTask } from './testRecords';
import { TASK_POLL_INTERVAL_MS } from './useMoveTasks';

// The dialog's texts as the user reads them, stated here rather than taken from the code.
const LOADING = 'Checking the selected destination…';
const ACCESS_CHECK_NOTE = 'Policy inspection cannot see every AWS policy layer, so this check does not disable the operation.';
const ORIGINAL_DESTINATION_LABEL = 'Original source queue(s) — AWS default';
const RATE_ERROR = 'Enter a whole number from 1 to 500.';
const NO_SOURCE_DETAILS = 'Queue details are unavailable for access assessment.';
const DESTINATION_FAILED = 'Failed to resolve the redrive destination.';
const NO_ORIGINAL_SOURCES = 'AWS did not return any current original source queues for this DLQ.';
const unavailableDestination = (id: string) => `The selected redrive destination (${id}) is unavailable.`;

// The access evaluator has its own tests; here its model is a stand-in, so the dialog's own
// staging, keying and polling are what is tested. The loaders are real and go through the mock bridge.
vi.mock('../access/evaluator', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../access/evaluator')>()),
  buildRedriveAccessModel: vi.fn(),
}));

const DLQ = queue('orders-dlq');
const ORDERS = queue('orders');
const BILLING = queue('billing');
const ARCHIVE = queue('archive');
const QUEUES: QueueRecord[] = [ORDERS, DLQ, BILLING, fifoQueue('jobs.fifo'), ARCHIVE];
const CALLER: CallerIdentity = { account_id: '000000000000', arn: 'arn:aws:iam::000000000000:user/dev', user_id: 'AIDA' };
const CONTEXT: IdentityPolicyContext = { policies: [], warnings: [] } as unknown as IdentityPolicyContext;

const operation = (id: AccessOperation['id'], assessment: OperationAssessment): AccessOperation => ({
  id,
  label: id,
  assessment,
  requirements: [],
});

/** What the evaluator stand-in answers: start is ready once the destinations are known. */
function standInModel(input: RedriveAccessInput): RedriveAccessModel {
  const known = input.destination.kind === 'resolved';
  return {
    start: operation('redrive_start', known ? 'ready_policy' : 'needs_context'),
    status: operation('redrive_status', 'ready_policy'),
    cancel: operation('redrive_cancel', 'denied'),
    warnings: input.destination.kind === 'unresolved' ? [input.destination.warning] : [],
  };
}

const awsRefusal = (message: string) => ({
  AwsCall: { kind: 'other', operation: 'sqs:Anything', resource: '*', code: 'Boom', kms_action: null, message },
});

let bridge: MockBridge;

beforeAll(() => {
  installPopupPolyfills();
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  vi.mocked(buildRedriveAccessModel).mockImplementation(standInModel);
  bridge = installMockBridge({
    responses: {
      get_queue_details: [{ ok: detailed(DLQ) }, { ok: detailed(ORDERS) }],
      list_dead_letter_source_queues: { ok: [ORDERS.url, DLQ.url, ORDERS.url] },
      get_identity_policy_context: { ok: CONTEXT },
      list_message_move_tasks: { ok: [] },
      start_message_move_task: { ok: { task_handle: 'new' } },
      cancel_message_move_task: { ok: { approximate_number_of_messages_moved: 0 } },
    },
  });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.mocked(buildRedriveAccessModel).mockReset();
});

/** Lets the bridge's answers and the effects that follow them run. */
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const calls = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd);
const LIST = 'list_message_move_tasks';
const START = 'start_message_move_task';
const CANCEL = 'cancel_message_move_task';
const taskReads = () => calls(LIST).length;
const startButton = () => screen.getByRole('button', { name: 'Start queue redrive' }) as HTMLButtonElement;
const rateField = () => screen.getByRole('spinbutton', { name: 'Messages per second' }) as HTMLInputElement;
const panel = () => screen.getByRole('region', { name: 'Redrive access' });
const lastModelInput = () => vi.mocked(buildRedriveAccessModel).mock.lastCall![0];

function Controller({ source, queues }: { source: QueueRecord; queues: QueueRecord[] }) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        reopen
      </button>
      <RedriveDialog open={open} onOpenChange={setOpen} sourceQueue={source} availableQueues={queues} awsIdentity={CALLER} />
    </>
  );
}

async function openDialog(source: QueueRecord = DLQ, queues: QueueRecord[] = QUEUES) {
  const view = render(<Controller source={source} queues={queues} />);
  await settle();
  return view;
}

function options() {
  fireEvent.keyDown(screen.getByRole('combobox', { name: 'Redrive destination' }), { key: 'Enter' });
  const names = screen.getAllByRole('option').map((option) => option.textContent);
  fireEvent.keyDown(screen.getByRole('listbox'), { key: 'Escape' });
  return names;
}

function chooseDestination(name: string) {
  fireEvent.keyDown(screen.getByRole('combobox', { name: 'Redrive destination' }), { key: 'Enter' });
  fireEvent.click(screen.getByRole('option', { name }));
}

const typeRate = (text: string) => fireEvent.change(rateField(), { target: { value: text } });

describe('opening', () => {
  it('shows the form, checks access against the original sources and enables the start once settled', async () => {
    const source = heldAnswer();
    bridge.script('get_queue_details', [{ ok: detailed(DLQ), until: source.until }, { ok: detailed(ORDERS) }]);
    await openDialog();

    expect(screen.getByRole('dialog', { name: 'Queue Redrive' })).toBeTruthy();
    expect(
      screen.getByText(
        'This starts an AWS message-move task for the entire DLQ. Messages already moved are not restored if the task is cancelled.',
      ),
    ).toBeTruthy();
    expect(rateField().value).toBe('');
    expect(screen.getByText('Leave blank to let AWS choose the movement rate.')).toBeTruthy();
    expect(within(panel()).getByText(LOADING)).toBeTruthy();
    expect(startButton().disabled).toBe(true);

    source.release();
    await settle();

    expect(calls('get_queue_details').map((call) => call.args)).toEqual([
      { queueUrl: DLQ.url, region: DLQ.region },
      { queueUrl: ORDERS.url, region: DLQ.region },
    ]);
    expect(calls('list_dead_letter_source_queues')[0]?.args).toEqual({ queueUrl: DLQ.url, region: DLQ.region });
    expect(lastModelInput()).toEqual({
      deadLetterQueue: detailed(DLQ),
      destination: { kind: 'resolved', records: [detailed(ORDERS)] },
      identityContext: CONTEXT,
      identityError: null,
      caller: CALLER,
    });
    const rows = within(panel());
    expect(rows.getByText('Access check')).toBeTruthy();
    for (const [label, text] of [
      ['Start redrive', 'Policy looks ready'],
      ['View status', 'Policy looks ready'],
      ['Cancel redrive', 'Denied'],
    ] as const) {
      expect(rows.getByText(label).nextSibling?.textContent).toBe(text);
    }
    expect(rows.getByText(ACCESS_CHECK_NOTE)).toBeTruthy();
    // A denied cancel advises; it never disables anything.
    expect(startButton().disabled).toBe(false);
    expect(calls('get_identity_policy_context')).toHaveLength(1);
  });

  it('offers the original sources first, then the other queues of the same type; a FIFO source only FIFO queues', async () => {
    const view = await openDialog();
    expect(options()).toEqual([ORIGINAL_DESTINATION_LABEL, 'orders', 'billing', 'archive']);
    view.unmount();

    const source = fifoQueue('jobs-dlq.fifo');
    await openDialog(source, [...QUEUES, source, fifoQueue('other.fifo')]);
    expect(options()).toEqual([ORIGINAL_DESTINATION_LABEL, 'jobs.fifo', 'other.fifo']);
  });

  it('shows denied start requirements and every warning under the rows', async () => {
    vi.mocked(buildRedriveAccessModel).mockImplementation((input) => ({
      ...standInModel(input),
      start: {
        ...operation('redrive_start', 'denied'),
        requirements: [
          {
            action: 'sqs:SendMessage',
            resource: 'arn:aws:sqs:us-east-1:000000000000:orders',
            resourceLabel: 'destination queue orders',
            resourceKind: 'queue',
            assessment: 'policy_explicitly_denies',
            details: [],
          },
          {
            action: 'sqs:ReceiveMessage',
            resource: 'arn',
            resourceLabel: 'this queue',
            resourceKind: 'queue',
            assessment: 'policy_appears_allowed',
            details: [],
          },
        ],
      },
      warnings: ['KMS key policies are not visible here; identity-policy results are not authoritative.'],
    }));
    await openDialog();
    const rows = within(panel());
    expect(rows.getByText('sqs:SendMessage')).toBeTruthy();
    expect(rows.getByText('destination queue orders')).toBeTruthy();
    expect(rows.getByText('Denied by policy')).toBeTruthy();
    expect(rows.queryByText('sqs:ReceiveMessage')).toBeNull();
    expect(rows.getByText('KMS key policies are not visible here; identity-policy results are not authoritative.')).toBeTruthy();
    expect(startButton().disabled).toBe(false);
  });

  it('without original sources the check is ready, asks for a destination and warns', async () => {
    bridge.script('list_dead_letter_source_queues', { ok: [DLQ.url] });
    await openDialog();
    expect(lastModelInput().destination).toEqual({
      kind: 'unresolved',
      warning: NO_ORIGINAL_SOURCES,
    });
    expect(within(panel()).getByText('Start redrive').nextSibling?.textContent).toBe('Choose destination');
    expect(within(panel()).getByText(NO_ORIGINAL_SOURCES)).toBeTruthy();
    expect(calls('get_queue_details')).toHaveLength(1);
    expect(startButton().disabled).toBe(false);
  });
});

describe('the access check fails', () => {
  it.each<[string, Record<string, MockStep | MockStep[]>, string]>([
    ['the source details are refused', { get_queue_details: { err: awsRefusal('Access to the queue is denied.') } }, 'Access to the queue is denied.'],
    ['the source details come without a message', { get_queue_details: { err: { QueueNotFound: { queue_name: 'x' } } } }, 'Failed to load policy diagnostics.'],
    ['the sources cannot be listed', { list_dead_letter_source_queues: { err: awsRefusal('Not allowed to list sources.') } }, 'Not allowed to list sources.'],
    [
      'one source cannot be read',
      { get_queue_details: [{ ok: detailed(DLQ) }, { err: { QueueNotFound: { queue_name: 'orders' } } }] },
      DESTINATION_FAILED,
    ],
  ])('when %s, shows the error in the panel only', async (_, responses, text) => {
    for (const [name, steps] of Object.entries(responses)) bridge.script(name, steps);
    await openDialog();
    expect(within(panel()).getByText(text).className).toContain('text-accent-danger');
    expect(startButton().disabled).toBe(false);
    expect(taskReads()).toBe(1);
  });

  it.each([
    ['an original source', null],
    ['the chosen queue', 'billing'],
  ])('when the details of %s never come, gives up at the time limit', async (_, chosen) => {
    const held = heldAnswer();
    if (chosen === null) {
      bridge.script('get_queue_details', [{ ok: detailed(DLQ) }, { ok: detailed(ORDERS), until: held.until }]);
      await openDialog();
    } else {
      await openDialog();
      bridge.script('get_queue_details', { ok: detailed(BILLING), until: held.until });
      chooseDestination(chosen);
      await settle();
    }
    await wait(QUEUE_DETAILS_TIMEOUT_MS - 1);
    expect(within(panel()).getByText(LOADING)).toBeTruthy();
    await wait(1);
    expect(within(panel()).getByText('Timed out loading queue details.').className).toContain('text-accent-danger');
    expect(startButton().disabled).toBe(false);

    held.release();
    await settle();
    expect(within(panel()).getByText('Timed out loading queue details.')).toBeTruthy();
  });

  it('when the source has no details, says so', async () => {
    vi.mocked(buildRedriveAccessModel).mockImplementation(() => {
      throw new Error('unreachable');
    });
    bridge.script('get_queue_details', { ok: null });
    await openDialog();
    expect(within(panel()).getByText(NO_SOURCE_DETAILS)).toBeTruthy();
  });

  it('when the identity policies cannot be read, still assesses with the error', async () => {
    bridge.script('get_identity_policy_context', { err: awsRefusal('Timed out loading identity policy context.') });
    await openDialog();
    expect(lastModelInput()).toMatchObject({ identityContext: null, identityError: 'Timed out loading identity policy context.' });
    expect(within(panel()).getByText('Start redrive')).toBeTruthy();
  });

  it('when the chosen destination leaves the list, names it as unavailable', async () => {
    const view = await openDialog();
    chooseDestination('billing');
    await settle();
    view.rerender(<Controller source={DLQ} queues={QUEUES.filter((record) => record !== BILLING)} />);
    await settle();
    expect(within(panel()).getByText(unavailableDestination(BILLING.id))).toBeTruthy();
  });
});

describe('the chosen destination', () => {
  it('checks again, pausing the polling and the start, and drops a result for an earlier choice', async () => {
    await openDialog();
    expect(taskReads()).toBe(1);

    const billing = heldAnswer();
    const archive = heldAnswer();
    bridge.script('get_queue_details', [
      { ok: detailed(BILLING), until: billing.until },
      { ok: detailed(ARCHIVE), until: archive.until },
    ]);
    chooseDestination('billing');
    await settle();
    expect(within(panel()).getByText(LOADING)).toBeTruthy();
    expect(startButton().disabled).toBe(true);
    chooseDestination('archive');
    await wait(9_000);
    expect(taskReads()).toBe(1);

    billing.release();
    await settle();
    expect(within(panel()).getByText(LOADING)).toBeTruthy();

    archive.release();
    await settle();
    expect(lastModelInput().destination).toEqual({ kind: 'resolved', records: [detailed(ARCHIVE)] });
    expect(startButton().disabled).toBe(false);
    expect(taskReads()).toBe(2);
    // The identity's policies are read once per opening, whatever the destination.
    expect(calls('get_identity_policy_context')).toHaveLength(1);
    expect(calls('get_queue_details').slice(-2).map((call) => call.args?.queueUrl)).toEqual([BILLING.url, ARCHIVE.url]);
  });
});

describe('task polling', () => {
  it('reads at once when the check settles, then every 3 s', async () => {
    const source = heldAnswer();
    bridge.script('get_queue_details', [{ ok: detailed(DLQ), until: source.until }, { ok: detailed(ORDERS) }]);
    await openDialog();
    await wait(10_000);
    expect(taskReads()).toBe(0);

    source.release();
    await settle();
    expect(taskReads()).toBe(1);
    expect(calls(LIST)[0]?.args).toEqual({ request: { source_queue_id: DLQ.id } });
    await wait(TASK_POLL_INTERVAL_MS - 1);
    expect(taskReads()).toBe(1);
    await wait(1);
    expect(taskReads()).toBe(2);
    await wait(2 * TASK_POLL_INTERVAL_MS);
    expect(taskReads()).toBe(4);
  });

  it('shows a running task with its progress and refreshes it; a finished task is not shown', async () => {
    bridge.script(LIST, [
      { ok: [moveTask('COMPLETED'), moveTask('RUNNING', { approximate_number_of_messages_moved: 3, approximate_number_of_messages_to_move: 10 })] },
      { ok: [moveTask('RUNNING', { approximate_number_of_messages_moved: 7, approximate_number_of_messages_to_move: 10 })] },
      { ok: [moveTask('COMPLETED')] },
    ]);
    await openDialog();
    const card = () => screen.queryByRole('region', { name: 'Redrive in progress' });
    expect(within(card()!).getByText('3 moved / 10 queued at start')).toBeTruthy();
    expect(startButton().disabled).toBe(true);

    await wait(TASK_POLL_INTERVAL_MS);
    expect(within(card()!).getByText('7 moved / 10 queued at start')).toBeTruthy();

    await wait(TASK_POLL_INTERVAL_MS);
    expect(card()).toBeNull();
    expect(startButton().disabled).toBe(false);
  });

  it('shows a refused reading until the next good one, keeping the tasks it had', async () => {
    bridge.script(LIST, [
      { ok: [moveTask('RUNNING', { approximate_number_of_messages_moved: 2 })] },
      { err: awsRefusal('Rate exceeded') },
      { err: { QueueNotFound: { queue_name: 'id-orders-dlq' } } },
      { ok: [] },
    ]);
    await openDialog();
    await wait(TASK_POLL_INTERVAL_MS);
    expect(screen.getByRole('alert').textContent).toBe('Rate exceeded');
    expect(screen.getByText('2 moved')).toBeTruthy();
    await wait(TASK_POLL_INTERVAL_MS);
    expect(screen.getByRole('alert').textContent).toBe('Failed to check for a running redrive task.');
    await wait(TASK_POLL_INTERVAL_MS);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByText('2 moved')).toBeNull();
  });

  it('drops a reading that a newer one overtook', async () => {
    const slow = heldAnswer();
    bridge.script(LIST, [
      { ok: [moveTask('RUNNING', { approximate_number_of_messages_moved: 1 })], until: slow.until },
      { ok: [] },
    ]);
    await openDialog();
    await wait(TASK_POLL_INTERVAL_MS);
    slow.release();
    await settle();
    expect(screen.queryByRole('region', { name: 'Redrive in progress' })).toBeNull();
  });
});

describe('the rate', () => {
  it.each([
    ['0', false],
    ['501', false],
    ['2.5', false],
    ['1', true],
    ['500', true],
    ['', true],
  ])('%j is accepted: %s', async (text, accepted) => {
    await openDialog();
    typeRate(text);
    expect(startButton().disabled).toBe(!accepted);
    expect(screen.queryByText(RATE_ERROR) !== null).toBe(!accepted);
    expect(rateField().getAttribute('aria-invalid')).toBe(accepted ? null : 'true');
  });
});

describe('starting', () => {
  it.each([
    ['original sources without a rate', null, '', { source_queue_id: DLQ.id }],
    ['original sources at 1 per second', null, '1', { source_queue_id: DLQ.id, max_number_of_messages_per_second: 1 }],
    ['a chosen queue without a rate', 'billing', '', { source_queue_id: DLQ.id, destination_queue_id: BILLING.id }],
    [
      'a chosen queue at 500 per second',
      'billing',
      '500',
      { source_queue_id: DLQ.id, destination_queue_id: BILLING.id, max_number_of_messages_per_second: 500 },
    ],
  ])('to %s sends what was chosen, then reads the tasks again', async (_, destination, rate, request) => {
    bridge.script('get_queue_details', { ok: detailed(BILLING) });
    await openDialog();
    if (destination) chooseDestination(destination);
    typeRate(rate);
    await settle();
    const readsBefore = taskReads();
    fireEvent.click(startButton());
    await settle();
    expect(calls(START).map((call) => call.args)).toEqual([{ request }]);
    expect(taskReads()).toBe(readsBefore + 1);
  });

  it('is busy while the start runs, and shows why a start was refused', async () => {
    const held = heldAnswer();
    bridge.script(START, [
      { err: awsRefusal('AWS.SimpleQueueService.UnsupportedOperation'), until: held.until },
      { err: { Configuration: { message: 'Queue redrive requires a destination of the same queue type' } } },
      { err: { QueueNotFound: { queue_name: DLQ.id } } },
      { ok: { task_handle: 'h' } },
    ]);
    await openDialog();
    fireEvent.click(startButton());
    await settle();
    expect(startButton().disabled).toBe(true);
    expect(startButton().getAttribute('aria-busy')).toBe('true');
    held.release();
    await settle();
    expect(startButton().disabled).toBe(false);
    expect(screen.getByRole('alert').textContent).toBe('AWS.SimpleQueueService.UnsupportedOperation');

    for (const text of ['Queue redrive requires a destination of the same queue type', 'Failed to start queue redrive.']) {
      fireEvent.click(startButton());
      await settle();
      expect(screen.getByRole('alert').textContent).toBe(text);
    }
    fireEvent.click(startButton());
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('cancelling', () => {
  it('cancels the running task by its handle, then reads the tasks again; a refusal shows', async () => {
    bridge.script(LIST, { ok: [moveTask('RUNNING', { task_handle: 'task-7' })] });
    bridge.script(CANCEL, [{ err: { QueueNotFound: { queue_name: DLQ.id } } }, { err: awsRefusal('Task already done') }]);
    await openDialog();
    const cancel = () => screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement;

    fireEvent.click(cancel());
    expect(cancel().disabled).toBe(true);
    await settle();
    expect(calls(CANCEL)[0]?.args).toEqual({ request: { source_queue_id: DLQ.id, task_handle: 'task-7' } });
    expect(screen.getByRole('alert').textContent).toBe('Failed to cancel queue redrive.');

    fireEvent.click(cancel());
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Task already done');

    bridge.script(CANCEL, { ok: { approximate_number_of_messages_moved: 0 } });
    bridge.script(LIST, { ok: [moveTask('CANCELLED')] });
    fireEvent.click(cancel());
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByRole('region', { name: 'Redrive in progress' })).toBeNull();
  });

  it('offers no cancel for a task without a handle', async () => {
    bridge.script(LIST, { ok: [moveTask('RUNNING', { task_handle: null })] });
    await openDialog();
    expect(screen.getByRole('region', { name: 'Redrive in progress' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
  });
});

describe('closing', () => {
  it('stops polling, drops what is still on its way, and reopens clean', async () => {
    await openDialog();
    chooseDestination('billing');
    typeRate('0');
    await settle();
    const held = heldAnswer();
    bridge.script(LIST, { ok: [moveTask('RUNNING')], until: held.until });
    await wait(TASK_POLL_INTERVAL_MS);
    const reads = taskReads();

    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    held.release();
    await wait(30_000);
    expect(taskReads()).toBe(reads);

    bridge.script(LIST, { ok: [] });
    fireEvent.click(screen.getByRole('button', { name: 'reopen' }));
    await settle();
    expect(screen.getByRole('combobox', { name: 'Redrive destination' }).textContent).toContain('Original source queue(s)');
    expect(rateField().value).toBe('');
    expect(screen.queryByText(RATE_ERROR)).toBeNull();
    expect(screen.queryByRole('region', { name: 'Redrive in progress' })).toBeNull();
    expect(taskReads()).toBe(reads + 1);
  });
});
