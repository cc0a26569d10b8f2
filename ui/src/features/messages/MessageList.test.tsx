import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { Profiler } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../../bridge/mock';
import type { CacheStats, CachedMessage, QueueRecord, StagedAction } from '../../bridge/records';
import { TooltipProvider } from '../../components/ui/Tooltip';
import { useMessageViewState } from '../filters';
import { MessageList, type MessageListProps } from './MessageList';
import { stagedAction, stagingWith } from '../../test/stagingFixtures';
import type { Staging } from '../staging';
import { NO_FACETS, page, queueRecord, summaries } from './testSupport';
import { useListSort, useMessageQuery, type MessageQuery } from './useMessageQuery';

let bridge: MockBridge;

beforeAll(() => {
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.scrollIntoView ??= () => undefined;
});

beforeEach(() => {
  bridge = installMockBridge({
    responses: {
      get_queue_ui_state: { ok: null },
      get_message_facets: { ok: NO_FACETS },
      query_cached_messages: { ok: page(summaries(40)) },
    },
  });
});

afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

const noStaging = stagingWith();

function staged(messageId: string, type: StagedAction['action_type']): StagedAction {
  return stagedAction('q1', messageId, { action_type: type });
}

interface HostProps extends Partial<MessageListProps> {
  queue: QueueRecord | null;
  stats?: CacheStats | null;
  onQuery?(query: MessageQuery): void;
}

function Host({ queue, stats = { message_count: 40, last_cached: null }, onQuery, ...rest }: HostProps) {
  const view = useMessageViewState(queue?.id ?? null);
  const query = useMessageQuery({ selectedQueue: queue, view, overrides: new Map(), sort: useListSort() });
  onQuery?.(query);
  return (
    <TooltipProvider>
      <input aria-label="Search" value={view.searchTerm} onChange={(event) => view.setSearchTerm(event.target.value)} />
      <MessageList
        selectedQueue={queue}
        query={query}
        view={view}
        cacheStats={stats}
        isLoadingQueues={false}
        region="eu-west-1"
        queueCount={1}
        isFetchingSelectedQueue={false}
        staging={noStaging}
        ensureMessageDetail={async () => undefined}
        clipboard={{ copiedKey: null, copy: async () => undefined }}
        showToast={() => undefined}
        {...rest}
      />
    </TooltipProvider>
  );
}

const row = (n: number) => screen.getByRole('row', { name: new RegExp(`^Message ${n}: sent `) });

describe('message list', () => {
  it('renders only the rows in view, and Arrow Down past the last rendered row scrolls by one row', async () => {
    bridge.script('query_cached_messages', { ok: page(summaries(1000)) });
    render(<Host queue={queueRecord('q1')} />);
    await waitFor(() => expect(row(1)).toBeTruthy());
    const grid = screen.getByRole('grid', { name: 'Messages' });
    expect(grid.getAttribute('aria-rowcount')).toBe('1000');
    // 336 px of viewport: 8 rows in view and 8 below.
    expect(within(grid).getAllByRole('row', { name: /^Message / })).toHaveLength(16);

    row(1).focus();
    fireEvent.keyDown(row(1), { key: 'ArrowDown' });
    expect(document.activeElement).toBe(row(2));

    const last = row(16);
    last.focus();
    const scroller = last.parentElement!.parentElement!;
    fireEvent.keyDown(last, { key: 'ArrowDown' });
    expect(scroller.scrollTop).toBe(42);
    expect(document.activeElement).toBe(last);
    fireEvent.keyDown(last, { key: 'ArrowUp' });
    expect(document.activeElement).toBe(row(15));
  });

  it('draws the rows of its measured height at once when it is drawn again for another queue', async () => {
    vi.spyOn(Element.prototype, 'clientHeight', 'get').mockReturnValue(840);
    const phases: string[] = [];
    const rendered = (queue: QueueRecord) => (
      <Profiler id="list" onRender={(_id, phase) => phases.push(phase)}>
        <Host queue={queue} />
      </Profiler>
    );
    const { rerender } = render(rendered(queueRecord('q1')));
    // 840 px of viewport: 20 rows in view and 8 below, once measured.
    await waitFor(() => expect(screen.getAllByRole('row', { name: /^Message / })).toHaveLength(28));

    phases.length = 0;
    rerender(rendered(queueRecord('q2')));
    await waitFor(() => expect(screen.getAllByRole('row', { name: /^Message / })).toHaveLength(28));
    expect(phases).not.toContain('nested-update');
  });

  it('"Select all" takes every loaded row, not the ones still to load', async () => {
    bridge.script('query_cached_messages', [
      { ok: page(summaries(100, 'a'), 'c1', 1000) },
      { ok: page(summaries(100, 'b'), 'c2', 1000) },
      { ok: page(summaries(100, 'c'), 'c3', 1000) },
    ]);
    render(<Host queue={queueRecord('q1')} />);
    for (const loaded of [100, 200]) {
      await screen.findByText(`Showing ${loaded} of ${(1000).toLocaleString()} messages`);
      fireEvent.click(screen.getByRole('button', { name: 'Load older messages' }));
    }
    await screen.findByText(`Showing 300 of ${(1000).toLocaleString()} messages`);

    const selectAll = screen.getByRole('checkbox', { name: 'Select all' });
    fireEvent.click(selectAll);
    expect(screen.getByText('300 selected')).toBeTruthy();
    fireEvent.click(selectAll);
    expect(screen.queryByText('300 selected')).toBeNull();

    fireEvent.click(selectAll);
    fireEvent.click(within(row(1)).getByRole('checkbox'));
    expect(screen.getByText('299 selected')).toBeTruthy();
    expect(selectAll.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(selectAll);
    expect(screen.getByText('300 selected')).toBeTruthy();
    // Without the staging operations the bulk buttons stay disabled.
    expect((screen.getByRole('button', { name: 'Stage Delete' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('tells an empty cache from a filtered-out one', async () => {
    bridge.script('query_cached_messages', { ok: page([]) });
    const queue = queueRecord('q1');
    const { rerender } = render(<Host queue={queue} stats={{ message_count: 0, last_cached: null }} />);
    const asked = () => bridge.commandNames().filter((c) => c === 'query_cached_messages');
    await waitFor(() => expect(asked()).toHaveLength(1));
    fireEvent.change(screen.getByLabelText('Search'), { target: { value: 'order' } });
    await waitFor(() => expect(asked()).toHaveLength(2));
    expect(await screen.findByText('No messages cached')).toBeTruthy();

    rerender(<Host queue={queue} stats={{ message_count: 12, last_cached: null }} />);
    expect(await screen.findByText('No messages match your filters')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Clear all filters' }));
    expect((screen.getByLabelText('Search') as HTMLInputElement).value).toBe('');
    expect(await screen.findByText('No messages cached')).toBeTruthy();
  });

  it('shows "Select a queue" with the region\'s queue count when no queue is selected', () => {
    render(<Host queue={null} queueCount={3} />);
    expect(screen.getByText('Select a queue')).toBeTruthy();
    expect(screen.getByText('3 queues in eu-west-1')).toBeTruthy();
    expect(screen.queryByRole('toolbar')).toBeNull();
  });

  it('offers retry when the query fails', async () => {
    bridge.script('query_cached_messages', [{ err: 'page_size must be greater than zero' }, { ok: page(summaries(2)) }]);
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(<Host queue={queueRecord('q1')} />);
    expect(await screen.findByText('Unable to load cached messages')).toBeTruthy();
    expect(screen.getByText('page_size must be greater than zero')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Retry message query' }));
    await waitFor(() => expect(row(2)).toBeTruthy());
    expect(screen.queryByText('Unable to load cached messages')).toBeNull();
    error.mockRestore();
  });

  it('marks staged rows and strikes through a staged delete', async () => {
    const staging: Staging = {
      ...noStaging,
      stagedByMessageId: new Map([
        ['m1', staged('m1', 'delete')],
        ['m2', { ...staged('m2', 'send'), delete_original: true }],
      ]),
    };
    render(<Host queue={queueRecord('q1')} staging={staging} />);
    await waitFor(() => expect(row(1)).toBeTruthy());
    expect(row(1).getAttribute('aria-label')).toMatch(/, staged: Delete$/);
    expect(row(2).getAttribute('aria-label')).toMatch(/, staged: Send$/);
    expect(within(row(1)).getByRole('img', { name: 'Staged: Delete' })).toBeTruthy();
    expect(within(row(1)).getByText('body of m1').className).toContain('line-through');
    expect(within(row(2)).getByText('body of m2').className).not.toContain('line-through');
  });
});

describe('row menu', () => {
  it('opens at the pointer inside the window and disables what staging cannot do yet', async () => {
    render(<Host queue={queueRecord('q1')} />);
    await waitFor(() => expect(row(1)).toBeTruthy());
    fireEvent.contextMenu(row(1), { clientX: 990, clientY: 700 });
    expect(screen.getByRole('menu', { name: 'Message row actions' })).toBeTruthy();
    // The point the menu hangs from.
    const anchor = document.querySelector<HTMLElement>('[data-menu-anchor]')!;
    expect(anchor.style.left).toBe(`${window.innerWidth - 228}px`);
    expect(anchor.style.top).toBe(`${window.innerHeight - 236}px`);
    for (const name of ['Unstage action', 'Stage delete', 'Stage send']) {
      expect(screen.getByRole('menuitem', { name }).getAttribute('aria-disabled')).toBe('true');
    }
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('runs the chosen item and closes; a click elsewhere closes it too', async () => {
    const stageSingleAction = vi.fn();
    const removeAction = vi.fn();
    const action = staged('m1', 'send');
    const staging: Staging = { ...noStaging, stagedByMessageId: new Map([['m1', action]]), stageSingleAction, removeAction };
    render(<Host queue={queueRecord('q1')} staging={staging} />);
    await waitFor(() => expect(row(1)).toBeTruthy());

    fireEvent.click(within(row(1)).getByRole('button', { name: 'More actions' }));
    expect(screen.getByRole('menu')).toBeTruthy();
    expect(row(1).getAttribute('aria-selected')).toBe('false');
    fireEvent.click(screen.getByRole('menuitem', { name: 'Stage delete' }));
    expect(stageSingleAction).toHaveBeenCalledWith('delete', 'm1');
    expect(screen.queryByRole('menu')).toBeNull();

    fireEvent.contextMenu(row(1));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Unstage action' }));
    expect(removeAction).toHaveBeenCalledWith(action);

    fireEvent.contextMenu(row(2));
    expect(screen.getByRole('menuitem', { name: 'Unstage action' }).getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('keeps the keyboard: arrows move between the items, Tab stays, Escape gives the focus back', async () => {
    const staging: Staging = { ...noStaging, stageSingleAction: vi.fn() };
    render(<Host queue={queueRecord('q1')} staging={staging} />);
    await waitFor(() => expect(row(1)).toBeTruthy());
    const more = within(row(1)).getByRole('button', { name: 'More actions' });
    more.focus();
    // Enter on the button: its key, then the click it makes.
    fireEvent.keyDown(more, { key: 'Enter' });
    fireEvent.click(more);
    const focusedItem = () => document.activeElement?.textContent;
    await waitFor(() => expect(focusedItem()).toBe('Copy message body'));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    await waitFor(() => expect(focusedItem()).toBe('Stage delete'));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    await waitFor(() => expect(focusedItem()).toBe('Copy message body'));
    // Tab's own move is refused while the focus is in the menu.
    expect(fireEvent.keyDown(document.activeElement!, { key: 'Tab' })).toBe(false);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    await waitFor(() => expect(document.activeElement).toBe(more));
  });

  it('copies the body as indented JSON, or says when the detail cannot be loaded', async () => {
    const copy = vi.fn(async () => undefined);
    const showToast = vi.fn();
    const detail = { message_id: 'm1', body: '{"a":1}', resolved_body: null } as CachedMessage;
    const ensureMessageDetail = vi.fn(async (id: string) => (id === 'm1' ? detail : undefined));
    render(
      <Host queue={queueRecord('q1')} clipboard={{ copiedKey: null, copy }} showToast={showToast} ensureMessageDetail={ensureMessageDetail} />,
    );
    await waitFor(() => expect(row(1)).toBeTruthy());
    fireEvent.click(within(row(1)).getByRole('button', { name: 'Copy message body' }));
    await waitFor(() => expect(copy).toHaveBeenCalledWith('m1', '{\n  "a": 1\n}'));

    fireEvent.contextMenu(row(2));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Copy message body' }));
    await waitFor(() => expect(showToast).toHaveBeenCalledWith('Failed to load message details', 'error'));
    expect(copy).toHaveBeenCalledTimes(1);
  });

  it('selecting a row by click or Enter shows it, and a click in its checkbox does not', async () => {
    render(<Host queue={queueRecord('q1')} />);
    await waitFor(() => expect(row(1)).toBeTruthy());
    fireEvent.click(within(row(1)).getByRole('checkbox'));
    expect(row(1).getAttribute('aria-selected')).toBe('false');
    fireEvent.click(row(1));
    expect(row(1).getAttribute('aria-selected')).toBe('true');
    fireEvent.keyDown(row(3), { key: 'Enter' });
    expect(row(3).getAttribute('aria-selected')).toBe('true');
    expect(row(1).getAttribute('aria-selected')).toBe('false');
  });
});

describe('scroll reset', () => {
  it('returns to the top when asked', async () => {
    let reset: () => void = () => undefined;
    render(<Host queue={stableQueue} onQuery={(query) => (reset = query.resetScroll)} />);
    await waitFor(() => expect(row(1)).toBeTruthy());
    const scroller = row(1).parentElement!.parentElement!;
    scroller.scrollTop = 420;
    act(() => reset());
    expect(scroller.scrollTop).toBe(0);
  });
});

const stableQueue = queueRecord('q1');
