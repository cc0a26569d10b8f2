import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, installMockBridge, type MockBridge } from '../bridge/mock';
import { credentialsRefusal, installPopupPolyfills, localstack, queue } from '../test/connectionFixtures';
import { message } from '../test/messageFixtures';
import { NO_FACETS, page, savedState, summaries, summary } from '../features/messages/testSupport';
import { fetchResult } from '../test/queueFixtures';
import { stagedAction } from '../test/stagingFixtures';
import { renderAppController } from '../test/renderApp';

const orders = queue('orders');
const identity = { account_id: '000000000000', arn: 'arn:aws:iam::000000000000:root', user_id: 'AKIA' };

let bridge: MockBridge;
let innerWidth: number;

beforeAll(installPopupPolyfills);

beforeEach(() => {
  // Wide enough for the side panels to stand beside the list.
  innerWidth = window.innerWidth;
  Object.defineProperty(window, 'innerWidth', { value: 1600, configurable: true });
  bridge = installMockBridge({
    responses: {
      get_current_aws_config: { ok: localstack },
      test_aws_connection: { ok: true },
      get_aws_identity: { ok: identity },
      list_queues: { ok: [orders] },
      hydrate_queue_summaries: { ok: null },
      list_staged_actions: { ok: [] },
      get_release_status: { ok: { held: { message_count: 0, queue_count: 0 } } },
      get_queue_ui_state: { ok: null },
      save_queue_ui_state: { ok: null },
      query_cached_messages: { ok: page(summaries(2)) },
      get_message_facets: { ok: NO_FACETS },
      get_cache_stats: { ok: { message_count: 2, last_cached: null } },
      get_message_detail: { ok: message('m1', { queue_id: orders.id, body: '{"order":"A-17"}' }) },
    },
  });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  Object.defineProperty(window, 'innerWidth', { value: innerWidth, configurable: true });
  vi.restoreAllMocks();
});

const argsOf = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const rows = () => within(screen.getByRole('grid', { name: 'Messages' })).queryAllByRole('row', { name: /^Message \d+:/ });
/** Which queue a message query asked for, and from which cursor (none: a first page). */
const pageAsked = (args: Record<string, unknown> | undefined) => {
  const request = args?.request as { queue_id: string; cursor?: string | null };
  return [request.queue_id, request.cursor ?? null];
};
const footerText = () => screen.getByRole('contentinfo', { name: 'Queue session status' }).textContent;

/** The controller after a connected start, with "orders" selected and its first page shown. */
async function startWithOrdersSelected() {
  renderAppController();
  fireEvent.click(await screen.findByTitle('orders'));
  await waitFor(() => expect(rows()).toHaveLength(2));
  await waitFor(() => expect(footerText()).toContain('Cached2'));
}

describe('the connected workspace', () => {
  it('lists the selected queue’s cached messages and inspects the chosen one until Escape', async () => {
    await startWithOrdersSelected();
    expect(screen.getByRole('heading', { name: 'orders' })).toBeTruthy();
    expect(argsOf('query_cached_messages').map(pageAsked)).toEqual([[orders.id, null]]);
    expect(argsOf('get_cache_stats')).toContainEqual({ queueId: orders.id });

    fireEvent.click(rows()[0]!);
    const inspector = await screen.findByRole('complementary', { name: 'Inspector' });
    await waitFor(() => expect(inspector.textContent).toContain('"A-17"'));
    expect(argsOf('get_message_detail')).toEqual([{ queueId: orders.id, messageId: 'm1' }]);
    expect(rows()[0]!.getAttribute('aria-selected')).toBe('true');

    // Escape closes the message even while the search box has the focus.
    screen.getByRole('textbox', { name: 'Search messages' }).focus();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('complementary', { name: 'Inspector' })).toBeNull();
  });

  it('keeps the latest edits and the open message when a summary of the selected queue arrives', async () => {
    await startWithOrdersSelected();
    fireEvent.click(rows()[0]!);
    await screen.findByRole('complementary', { name: 'Inspector' });
    // Typed a moment ago: not saved yet.
    const search = screen.getByRole('textbox', { name: 'Search messages' }) as HTMLInputElement;
    fireEvent.change(search, { target: { value: 'A-17' } });

    const session = argsOf('hydrate_queue_summaries').at(-1)?.queueLoadSession;
    act(() => {
      bridge.emit('queue-summary-update', {
        queue_load_session: session,
        queue_url: orders.url,
        summary: { ...orders, approximate_message_count: 7 },
        error: null,
        error_detail: null,
      });
    });
    expect(argsOf('get_queue_ui_state')).toEqual([{ request: { queue_id: orders.id } }]);
    await waitFor(() => expect(rows()).toHaveLength(2));
    expect(search.value).toBe('A-17');
    expect(screen.getByRole('complementary', { name: 'Inspector' })).toBeTruthy();
  });

  it('fetches the selected queue, then asks a new first page and the statistics again', async () => {
    await startWithOrdersSelected();
    const queriesBefore = argsOf('query_cached_messages').length;
    bridge.script('fetch_messages', { ok: fetchResult('no_messages_available', 3) });
    bridge.script('query_cached_messages', { ok: page(summaries(3)) });
    bridge.script('get_cache_stats', { ok: { message_count: 3, last_cached: null } });

    fireEvent.click(screen.getByRole('button', { name: 'Fetch Messages' }));
    await waitFor(() => expect(rows()).toHaveLength(3));
    await waitFor(() => expect(footerText()).toContain('Cached3'));
    // The selected queue, with the default count and visibility (15 minutes, sent in seconds).
    expect(argsOf('fetch_messages')).toEqual([
      { request: expect.objectContaining({ queue_id: orders.id, queue_url: orders.url, max_messages: 100, visibility_timeout: 900 }) },
    ]);
    expect(argsOf('query_cached_messages').slice(queriesBefore).map(pageAsked)).toEqual([[orders.id, null]]);
  });

  it.each([
    ['a fetch', false],
    ['Clear Cache and a fetch', true],
  ])('shows the payload state the core holds after %s, not the one kept from before', async (_case, clearFirst) => {
    const payload = { external_payload_ref: { s3BucketName: 'b', s3Key: 'k' }, external_payload_size_bytes: 300_032 };
    bridge.script('get_message_detail', { ok: message('m1', { queue_id: orders.id, external_payload_status: 'manual_resolved', ...payload }) });
    await startWithOrdersSelected();
    fireEvent.click(rows()[0]!);
    const payloadStatus = () => screen.getByTestId('inspector-payload-status').textContent;
    await waitFor(() => expect(payloadStatus()).toContain('Manually retrieved (293.0 KB)'));

    if (clearFirst) {
      bridge.script('clear_queue_cache', { ok: null });
      fireEvent.click(screen.getByRole('button', { name: 'Clear Cache' }));
      const question = await screen.findByRole('dialog', { name: 'Clear message cache' });
      fireEvent.click(within(question).getByRole('button', { name: 'Clear Cache' }));
      await waitFor(() => expect(argsOf('clear_queue_cache')).toHaveLength(1));
      await waitFor(() => expect(screen.queryByRole('complementary', { name: 'Inspector' })).toBeNull());
    }
    bridge.script('get_message_detail', { ok: message('m1', { queue_id: orders.id, external_payload_status: 'auto_resolved', ...payload }) });
    bridge.script('fetch_messages', { ok: fetchResult('no_messages_available', 2) });
    fireEvent.click(screen.getByRole('button', { name: 'Fetch Messages' }));
    await waitFor(() => expect(argsOf('fetch_messages')).toHaveLength(1));
    await waitFor(() => expect(rows()).toHaveLength(2));
    if (clearFirst) fireEvent.click(rows()[0]!);
    await waitFor(() => expect(payloadStatus()).toContain('Auto-retrieved (293.0 KB)'));
    expect(argsOf('get_message_detail')).toHaveLength(2);
  });

  it('returns to the start screen when the fetch meets a credentials failure', async () => {
    await startWithOrdersSelected();
    bridge.script('fetch_messages', { ok: fetchResult('failed', 0, credentialsRefusal('sqs:ReceiveMessage')) });
    fireEvent.click(screen.getByRole('button', { name: 'Fetch Messages' }));
    expect(await screen.findByRole('heading', { name: 'Couldn’t connect' })).toBeTruthy();
    expect(screen.getByRole('status').textContent).toContain('The security token included in the request is expired');
    expect(screen.queryByRole('navigation', { name: 'App rail' })).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('acts on the menu’s search, clear and fetch commands', async () => {
    await startWithOrdersSelected();
    const send = (id: string) => act(() => void bridge.emit('menu-command', id));
    const search = screen.getByRole('textbox', { name: 'Search messages' }) as HTMLInputElement;

    send('focus-search');
    expect(document.activeElement).toBe(search);
    fireEvent.change(search, { target: { value: 'A-17' } });
    search.blur();
    send('clear-filters');
    expect(search.value).toBe('');

    bridge.script('fetch_messages', { ok: fetchResult('no_messages_available', 0) });
    send('refresh-messages');
    await waitFor(() => expect(argsOf('fetch_messages')).toHaveLength(1));
  });
});

describe('selecting a queue', () => {
  /** The core commands called from the `start`th call on, in order. */
  const commandsFrom = (start: number) =>
    bridge.calls.slice(start).map((call) => call.cmd).filter((cmd) => !cmd.startsWith('plugin:'));
  const shownRows = () => screen.queryAllByRole('row', { name: /^Message \d+:/ });
  const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 30)));

  /** Clicks "orders" with its saved view state held back; answers the release and the first call's index. */
  async function selectOrdersHoldingItsViewState(saved: ReturnType<typeof savedState> | null) {
    const viewState = heldAnswer();
    bridge.script('get_queue_ui_state', { ok: saved, until: viewState.until });
    renderAppController();
    const item = await screen.findByTitle('orders');
    const first = bridge.calls.length;
    fireEvent.click(item);
    await waitFor(() => expect(commandsFrom(first)).toContain('get_queue_ui_state'));
    return { release: viewState.release, first };
  }

  it('asks the list before anything else, and shows that answer once the restored view asks the same', async () => {
    const { release, first } = await selectOrdersHoldingItsViewState(null);
    // What the list needs first (its page, then the view state that decides its filters), the rest after.
    const asked = commandsFrom(first);
    expect(asked.slice(0, 2)).toEqual(['query_cached_messages', 'get_queue_ui_state']);
    expect(asked.slice(2)).toEqual(expect.arrayContaining(['get_queue_details', 'get_cache_stats', 'list_staged_actions']));
    expect(asked.filter((cmd) => cmd === 'get_queue_ui_state')).toHaveLength(1);
    const request = argsOf('query_cached_messages')[0]?.request as Record<string, unknown>;
    expect(request).toEqual({ queue_id: orders.id, facet_filters: [], sort_direction: 'desc', page_size: 100 });

    // The answer waits for the queue's view state: the filters it restores decide what is shown.
    await settle();
    expect(shownRows()).toHaveLength(0);
    release();
    await waitFor(() => expect(shownRows()).toHaveLength(2));
    await waitFor(() => expect(footerText()).toContain('Cached2'));
    expect(argsOf('query_cached_messages')).toHaveLength(1);
  });

  it('shows the restored search’s answer, never the list asked before the view state came', async () => {
    bridge.script('query_cached_messages', [{ ok: page(summaries(3)) }, { ok: page([summary('hit')]) }]);
    const { release } = await selectOrdersHoldingItsViewState(savedState({ queue_id: orders.id, search_term: 'A-17' }));
    await settle();
    expect(shownRows()).toHaveLength(0);
    release();
    await waitFor(() => expect(shownRows().map((row) => row.textContent)).toEqual([expect.stringContaining('body of hit')]));
    const requests = argsOf('query_cached_messages').map((args) => args?.request as Record<string, unknown>);
    expect(requests).toHaveLength(2);
    expect(requests[1]).toMatchObject({ queue_id: orders.id, search_term: 'A-17' });
    await settle();
    expect(shownRows()).toHaveLength(1);
  });
});

describe('what the user set, across a lost and regained connection', () => {
  const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
  const lastSort = () => (argsOf('query_cached_messages').at(-1)?.request as { sort_direction: string }).sort_direction;

  /** Orders followed live, with a count, a visibility and an ascending sort of the user's. */
  async function setEverything() {
    await startWithOrdersSelected();
    fireEvent.change(field('Message count'), { target: { value: '250' } });
    fireEvent.change(field('Visibility timeout'), { target: { value: '5' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sent Date' }));
    await waitFor(() => expect(lastSort()).toBe('asc'));
    bridge.script('toggle_live_tail', { ok: null });
    fireEvent.click(screen.getByRole('button', { name: 'Live Tail' }));
    await screen.findByRole('button', { name: 'Stop Tail' });
  }

  /** A fetch meets a credentials failure; the start screen shows until the connection is made again. */
  async function loseConnection() {
    bridge.script('fetch_messages', { ok: fetchResult('failed', 0, credentialsRefusal('sqs:ReceiveMessage')) });
    fireEvent.click(screen.getByRole('button', { name: 'Fetch Messages' }));
    await screen.findByRole('heading', { name: 'Couldn’t connect' });
  }

  async function connectAgainWithOrdersSelected() {
    const queriesBefore = argsOf('query_cached_messages').length;
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    fireEvent.click(await screen.findByTitle('orders'));
    await waitFor(() => expect(rows()).toHaveLength(2));
    expect(argsOf('query_cached_messages').length).toBeGreaterThan(queriesBefore);
  }

  it('keeps the fetch count, the visibility, the sort and the live tail', async () => {
    await setEverything();
    await loseConnection();
    expect(argsOf('fetch_messages')).toEqual([
      { request: expect.objectContaining({ queue_id: orders.id, max_messages: 250, visibility_timeout: 300 }) },
    ]);

    await connectAgainWithOrdersSelected();
    expect(field('Message count').value).toBe('250');
    expect(field('Visibility timeout').value).toBe('5');
    expect(lastSort()).toBe('asc');
    expect(screen.getByRole('button', { name: 'Stop Tail' }).getAttribute('aria-pressed')).toBe('true');
    expect(argsOf('toggle_live_tail')).toEqual([{ request: expect.objectContaining({ queue_id: orders.id, active: true }) }]);
  });

  it('forgets the live tail when the core announces its end while disconnected', async () => {
    await setEverything();
    await loseConnection();
    // Nobody is told while disconnected, but the page no longer follows the queue.
    expect(bridge.emit('live-tail-stopped', { queue_id: orders.id, reason: 'the connection is being changed' })).toBe(true);

    await connectAgainWithOrdersSelected();
    expect(screen.getByRole('button', { name: 'Live Tail' }).getAttribute('aria-pressed')).toBe('false');
    expect(field('Message count').value).toBe('250');
  });
});

describe('staging and publishing in the connected workspace', () => {
  const openStaged = () => fireEvent.click(screen.getByRole('tab', { name: /^Staged/ }));
  const stagedRow = (messageId: string) =>
    screen.getAllByRole('row').find((row) => row.getAttribute('data-message-id') === messageId);

  it('stages a delete from the row menu, then publishes it with progress and reloads the list', async () => {
    await startWithOrdersSelected();
    const staged = stagedAction(orders.id, 'm1');
    bridge.script('upsert_staged_action', { ok: staged });
    bridge.script('list_staged_actions', { ok: [staged] });
    fireEvent.click(within(rows()[0]!).getByRole('button', { name: 'More actions' }));
    fireEvent.click(within(screen.getByRole('menu', { name: 'Message row actions' })).getByRole('menuitem', { name: 'Stage delete' }));
    await waitFor(() => expect(rows()[0]!.getAttribute('aria-label')).toContain(', staged: Delete'));
    expect(argsOf('upsert_staged_action')).toEqual([
      {
        request: {
          queue_id: orders.id,
          queue_name: 'orders',
          queue_url: orders.url,
          queue_region: 'us-east-1',
          message_id: 'm1',
          action_type: 'delete',
          delete_original: false,
        },
      },
    ]);
    expect(footerText()).toContain('Staged1');

    openStaged();
    expect(stagedRow('m1')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Publish Actions' }));
    let dialog = await screen.findByRole('dialog', { name: 'Publish Staged Actions' });
    expect(within(dialog).getByRole('listitem').textContent).toBe('1 Delete');

    const held = heldAnswer();
    bridge.script('publish_staged_actions', { ok: { total: 1, success: 1, failed: 0, details: [] }, until: held.until });
    const queriesBefore = argsOf('query_cached_messages').length;
    const statsBefore = argsOf('get_cache_stats').length;
    fireEvent.click(within(dialog).getByRole('button', { name: 'Publish 1 Actions' }));
    expect(await within(dialog).findByText('Publishing staged actions...')).toBeTruthy();
    const bar = within(dialog).getByRole('progressbar');
    act(() => void bridge.emit('publish-progress', { queue_id: orders.id, completed: 1, total: 2, message_id: 'm1' }));
    expect(bar.getAttribute('aria-valuenow')).toBe('50');
    act(() => void bridge.emit('publish-progress', { queue_id: 'id-billing', completed: 2, total: 2, message_id: 'x' }));
    expect(bar.getAttribute('aria-valuenow')).toBe('50');

    bridge.script('list_staged_actions', { ok: [] });
    bridge.script('query_cached_messages', { ok: page(summaries(1)) });
    held.release();
    dialog = await screen.findByRole('dialog', { name: 'Publish Results' });
    expect(within(dialog).getByRole('heading', { name: '1 message published' })).toBeTruthy();
    expect(dialog.querySelector('[data-publish-status]')?.getAttribute('data-publish-status')).toBe('success');
    expect(dialog.textContent).toContain('0 failed');
    expect(argsOf('publish_staged_actions')).toEqual([{ request: { queue_id: orders.id } }]);
    // The messages, their statistics and the staged list were read again before the result showed.
    expect(argsOf('query_cached_messages').slice(queriesBefore).map(pageAsked)).toEqual([[orders.id, null]]);
    expect(argsOf('get_cache_stats').slice(statsBefore)).toEqual([{ queueId: orders.id }]);

    fireEvent.click(within(dialog).getByRole('button', { name: 'Done' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(screen.getByRole('heading', { name: 'No staged messages' })).toBeTruthy();
  });

  it('retries an unknown outcome after "Retry Send" and keeps another’s original', async () => {
    const unknown = (messageId: string, id: string) =>
      stagedAction(orders.id, messageId, {
        id,
        action_type: 'send',
        target_queue_name: 'billing',
        target_queue_url: 'https://sqs/billing',
        execution_state: 'outcome_unknown',
      });
    bridge.script('list_staged_actions', { ok: [unknown('m1', 'a1'), unknown('m2', 'a2')] });
    await startWithOrdersSelected();
    openStaged();
    await waitFor(() => expect(screen.getAllByRole('button', { name: 'Retry (may duplicate)' })).toHaveLength(2));

    bridge.script('retry_outcome_unknown_action', { ok: null });
    bridge.script('list_staged_actions', { ok: [{ ...unknown('m1', 'a1'), execution_state: 'pending' }, unknown('m2', 'a2')] });
    fireEvent.click(within(stagedRow('m1')!).getByRole('button', { name: 'Retry (may duplicate)' }));
    const dialog = await screen.findByRole('dialog', { name: 'Retry this send?' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Retry Send' }));
    await waitFor(() => expect(within(stagedRow('m1')!).queryByText('outcome unknown')).toBeNull());
    expect(argsOf('retry_outcome_unknown_action')).toEqual([{ request: { action_id: 'a1', acknowledge_possible_duplicate: true } }]);
    expect(within(stagedRow('m1')!).queryByRole('button', { name: 'Retry (may duplicate)' })).toBeNull();

    bridge.script('cancel_outcome_unknown_action', { ok: null });
    bridge.script('list_staged_actions', { ok: [{ ...unknown('m1', 'a1'), execution_state: 'pending' }] });
    fireEvent.click(within(stagedRow('m2')!).getByRole('button', { name: 'Keep original' }));
    await waitFor(() => expect(stagedRow('m2')).toBeUndefined());
    expect(argsOf('cancel_outcome_unknown_action')).toEqual([{ request: { action_id: 'a2', acknowledge_possible_duplicate: false } }]);
  });
});
