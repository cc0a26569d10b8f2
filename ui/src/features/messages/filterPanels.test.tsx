import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { EditorView } from '@codemirror/view';
import { installMockBridge, type MockBridge } from '../../bridge/mock';
import type { FacetGroup } from '../../bridge/records';
import { TooltipProvider } from '../../components/ui/Tooltip';
import { expectBoundedText, LONG_LETTER } from '../../test/boundedText';
import { page, queueRecord, summaries } from './testSupport';
import { useListSort, useMessageQuery } from './useMessageQuery';
import { DATE_TIME_EXPECTED, FacetPanel, FiltersBar, SidePanelShell, useMessageViewState } from '../filters';

let bridge: MockBridge;

beforeAll(() => {
  // The bounded editor a search box moves to measures ranges, which jsdom does not lay out.
  Range.prototype.getClientRects ??= () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.setPointerCapture ??= () => undefined;
  Element.prototype.releasePointerCapture ??= () => undefined;
});

const STATUS: FacetGroup = {
  scope: 'body',
  key: 'status',
  label: 'status',
  options: [
    { value: 'open', count: 1200 },
    { value: '', count: 1 },
  ],
  has_more_options: true,
};

beforeEach(() => {
  bridge = installMockBridge({
    responses: {
      get_queue_ui_state: { ok: null },
      query_cached_messages: { ok: page(summaries(2)) },
      get_message_facets: { ok: { groups: [STATUS], has_more_groups: false } },
    },
  });
});

afterEach(() => bridge.uninstall());

const queue = queueRecord('q1', 'orders');

function Workspace({ live = false }: { live?: boolean }) {
  const view = useMessageViewState(queue.id);
  const query = useMessageQuery({ selectedQueue: queue, view, overrides: new Map(), sort: useListSort() });
  return (
    <TooltipProvider>
      <FiltersBar selectedQueue={queue} view={view} facetGroups={query.facets.groups} isLiveTailing={live} />
      <button type="button" onClick={view.focusSearch}>
        focus-search
      </button>
      {view.isFacetFilterOpen && <FacetPanel view={view} facets={query.facets} onRetry={query.refreshQuery} workspaceWidth={1400} />}
    </TooltipProvider>
  );
}

const facetRequests = () =>
  bridge.calls.filter((c) => c.cmd === 'get_message_facets').map((c) => c.args?.request as Record<string, unknown>);

describe('filters bar and facet panel', () => {
  it('draws a facet value with a long letter in pieces, in the panel and in its chip', async () => {
    const value = `T17 ${LONG_LETTER}`;
    bridge.script('get_message_facets', {
      ok: { groups: [{ ...STATUS, key: 'id', label: 'id', options: [{ value, count: 1 }], has_more_options: false }], has_more_groups: false },
    });
    const { container } = render(<Workspace />);
    await waitFor(() => expect(facetRequests()).toHaveLength(1));
    fireEvent.click(screen.getByRole('button', { name: 'Facet Filters' }));
    const panel = screen.getByRole('complementary', { name: 'Facet filters' });
    fireEvent.click(within(panel).getByRole('button', { name: /id/ }));
    expectBoundedText(panel, value);
    fireEvent.click(within(panel).getByRole('checkbox'));
    await waitFor(() => expect(container.querySelector('.message-filters-bar__chips')).not.toBeNull());
    expectBoundedText(container.querySelector('.message-filters-bar__chips')!, value);
  });

  it('says when a search is longer than the program takes, counting characters', async () => {
    render(<Workspace />);
    const search = screen.getByRole('textbox', { name: 'Search messages' });
    const cases: [string, boolean][] = [
      ['a'.repeat(1000), false],
      ['\u{1F600}'.repeat(1000), false],
      ['a'.repeat(1001), true],
      ['\u{1F600}'.repeat(1001), true],
    ];
    for (const [text, refused] of cases) {
      fireEvent.change(search, { target: { value: text } });
      expect(search.getAttribute('aria-invalid')).toBe(refused ? 'true' : null);
      expect(screen.queryByText('Searches are limited to 1,000 characters.') !== null).toBe(refused);
    }
  });

  it('chooses a facet value, shows its chip and narrows both queries', async () => {
    render(<Workspace live />);
    expect(screen.getByRole('heading', { name: 'orders' })).toBeTruthy();
    expect(screen.getByText('Live Tail')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Queue Tools' }) as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(facetRequests()).toHaveLength(1));

    fireEvent.click(screen.getByRole('button', { name: 'Facet Filters' }));
    const panel = screen.getByRole('complementary', { name: 'Facet filters' });
    fireEvent.click(within(panel).getByRole('button', { name: /status/ }));
    expect(within(panel).getByText('1,200')).toBeTruthy();
    expect(within(panel).getByText('This key has more values than are listed. Search the message list to narrow it.')).toBeTruthy();
    fireEvent.click(within(panel).getByRole('checkbox', { name: /open/ }));

    expect(screen.getByRole('button', { name: 'Facet Filters (1)' })).toBeTruthy();
    expect(within(panel).getByText('1 selected')).toBeTruthy();
    expect(screen.getByText('Body: status: open')).toBeTruthy();
    await waitFor(() => expect(facetRequests()).toHaveLength(2));
    expect(facetRequests()[1]?.facet_filters).toEqual([{ scope: 'body', key: 'status', values: ['open'] }]);
    const lastQuery = bridge.calls.filter((c) => c.cmd === 'query_cached_messages').at(-1)?.args?.request;
    expect(lastQuery).toMatchObject({ facet_filters: [{ scope: 'body', key: 'status', values: ['open'] }] });

    fireEvent.click(within(panel).getByRole('button', { name: 'Clear (1)' }));
    expect(screen.queryByText('Body: status: open')).toBeNull();
    fireEvent.click(within(panel).getByRole('button', { name: 'Close facet filters' }));
    expect(screen.queryByRole('complementary', { name: 'Facet filters' })).toBeNull();
  });

  it('filters its own list without asking the core', async () => {
    render(<Workspace />);
    await waitFor(() => expect(facetRequests()).toHaveLength(1));
    fireEvent.click(screen.getByRole('button', { name: 'Facet Filters' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Search facets' }), { target: { value: 'nothing' } });
    expect(screen.getByText('No facets found')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Clear facet search' }));
    expect(screen.getByRole('button', { name: /status/ })).toBeTruthy();
    expect(facetRequests()).toHaveLength(1);
  });

  it('reports a failed facet query and retries it', async () => {
    bridge.script('get_message_facets', [{ err: 'Invalid RFC3339 timestamp' }, { ok: { groups: [STATUS], has_more_groups: true } }]);
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(<Workspace />);
    await waitFor(() => expect(facetRequests()).toHaveLength(1));
    fireEvent.click(screen.getByRole('button', { name: 'Facet Filters' }));
    expect(await screen.findByText('Unable to load facets')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Retry facet query' }));
    expect(await screen.findByText('This queue has more fields than are listed. The ones here are the first by name.')).toBeTruthy();
    expect(screen.queryByText('Unable to load facets')).toBeNull();
    error.mockRestore();
  });

  it('shows "Clear" for a search of spaces and clears search, facets and dates but not the panel', async () => {
    render(<Workspace />);
    await waitFor(() => expect(facetRequests()).toHaveLength(1));
    fireEvent.click(screen.getByRole('button', { name: 'Facet Filters' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Search messages' }), { target: { value: '   ' } });
    fireEvent.change(screen.getByLabelText('Start date and time'), { target: { value: '2025-03-01T09:00' } });
    expect(screen.getByRole('button', { name: 'Clear start date filter' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect((screen.getByRole('textbox', { name: 'Search messages' }) as HTMLInputElement).value).toBe('');
    expect(screen.queryByRole('button', { name: 'Clear start date filter' })).toBeNull();
    expect(screen.getByRole('complementary', { name: 'Facet filters' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'focus-search' }));
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Search messages' }));
  });
});

describe('date fields', () => {
  const dateField = (name: string) => screen.getByRole('textbox', { name }) as HTMLInputElement;
  const lastQuery = () => bridge.calls.filter((c) => c.cmd === 'query_cached_messages').at(-1)?.args?.request as Record<string, unknown>;

  it('read empty while no bound is kept, and keep a typed bound in the input form', async () => {
    render(<Workspace />);
    await waitFor(() => expect(facetRequests()).toHaveLength(1));
    const start = dateField('Start date and time');
    const end = dateField('End date and time');
    for (const field of [start, end]) {
      expect(field.value).toBe('');
      expect(field.placeholder).toBe('YYYY-MM-DD HH:MM');
    }

    act(() => start.focus());
    fireEvent.change(start, { target: { value: '2025-3-1 14:05' } });
    expect(start.value).toBe('2025-3-1 14:05');
    expect(screen.getByRole('button', { name: 'Clear start date filter' })).toBeTruthy();
    await waitFor(() => expect(lastQuery().date_range_start).toBe(new Date(2025, 2, 1, 14, 5).toISOString()));
    // Leaving the field shows the kept bound, in the form its chip shows too.
    act(() => start.blur());
    expect(start.value).toBe('2025-03-01 14:05');
    expect(screen.getByText('from: 2025-03-01 14:05')).toBeTruthy();

    // Emptying the text removes the bound.
    act(() => start.focus());
    fireEvent.change(start, { target: { value: '' } });
    expect(screen.queryByRole('button', { name: 'Clear start date filter' })).toBeNull();
    act(() => start.blur());
    expect(start.value).toBe('');
    await waitFor(() => expect(lastQuery()).not.toHaveProperty('date_range_start'));

    // Dismissing a bound's chip empties its field.
    fireEvent.change(end, { target: { value: '2025-03-02T08:00' } });
    fireEvent.click(screen.getByRole('button', { name: 'Clear end date filter' }));
    expect(end.value).toBe('');
  });

  it.each([
    ['a date alone', 'From', '2026-12-18', 'from: 2026-12-18 00:00', new Date(2026, 11, 18, 0, 0)],
    ['a date alone', 'To', '2026-12-18', 'to: 2026-12-18 23:59', new Date(2026, 11, 18, 23, 59, 59, 999)],
    ['seconds', 'From', '2026-12-18 05:08:30', 'from: 2026-12-18 05:08:30', new Date(2026, 11, 18, 5, 8, 30)],
    ['slashes', 'From', '2026/12/18 05:08', 'from: 2026-12-18 05:08', new Date(2026, 11, 18, 5, 8)],
    ['a minute', 'To', '2026-12-18 05:08', 'to: 2026-12-18 05:08', new Date(2026, 11, 18, 5, 8, 59, 999)],
    ['the list form', 'From', `Dec 18, 05:09:34 AM`, `from: ${new Date().getFullYear()}-12-18 05:09:34`, new Date(new Date().getFullYear(), 11, 18, 5, 9, 34)],
  ])('take %s in %s: %j', async (_form, label, text, chip, instant) => {
    render(<Workspace />);
    await waitFor(() => expect(facetRequests()).toHaveLength(1));
    const field = dateField(label === 'From' ? 'Start date and time' : 'End date and time');
    act(() => field.focus());
    fireEvent.change(field, { target: { value: text } });
    expect(field.getAttribute('aria-invalid')).toBeNull();
    expect(screen.getByText(chip)).toBeTruthy();
    const key = label === 'From' ? 'date_range_start' : 'date_range_end';
    await waitFor(() => expect(lastQuery()[key]).toBe(instant.toISOString()));
    act(() => field.blur());
    expect(field.value).toBe(chip.slice(chip.indexOf(' ') + 1));
  });

  it.each(['2026-02-30 10:00', 'yesterday', '2026-12-18 05:'])('mark %j as unreadable and keep it after leaving the field', async (text) => {
    render(<Workspace />);
    await waitFor(() => expect(facetRequests()).toHaveLength(1));
    const start = dateField('Start date and time');
    act(() => start.focus());
    fireEvent.change(start, { target: { value: text } });
    expect(start.getAttribute('aria-invalid')).toBe('true');
    expect(screen.getByText(DATE_TIME_EXPECTED)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Clear start date filter' })).toBeNull();
    act(() => start.blur());
    expect(start.value).toBe(text);
    expect(start.getAttribute('aria-invalid')).toBe('true');
    // Clearing the text clears the mark.
    fireEvent.change(start, { target: { value: '' } });
    expect(start.getAttribute('aria-invalid')).toBeNull();
    expect(screen.queryByText(DATE_TIME_EXPECTED)).toBeNull();
  });

  it('keep the last readable bound while a bound is edited, until the text reads again', async () => {
    render(<Workspace />);
    await waitFor(() => expect(facetRequests()).toHaveLength(1));
    const end = dateField('End date and time');
    act(() => end.focus());
    fireEvent.change(end, { target: { value: '2026-12-18 05:08' } });
    const kept = new Date(2026, 11, 18, 5, 8, 59, 999).toISOString();
    await waitFor(() => expect(lastQuery().date_range_end).toBe(kept));
    const queries = bridge.calls.filter((c) => c.cmd === 'query_cached_messages').length;

    // Two Backspaces: the text no longer reads, the bound stays in force.
    fireEvent.change(end, { target: { value: '2026-12-18 05:0' } });
    fireEvent.change(end, { target: { value: '2026-12-18 05:' } });
    expect(end.getAttribute('aria-invalid')).toBe('true');
    expect(screen.getByText('to: 2026-12-18 05:08')).toBeTruthy();
    act(() => end.blur());
    expect(end.value).toBe('2026-12-18 05:');
    expect(screen.getByText('to: 2026-12-18 05:08')).toBeTruthy();
    expect(bridge.calls.filter((c) => c.cmd === 'query_cached_messages').length).toBe(queries);
    expect(lastQuery().date_range_end).toBe(kept);

    // Mended: the new bound takes over.
    act(() => end.focus());
    fireEvent.change(end, { target: { value: '2026-12-18 05:09' } });
    expect(end.getAttribute('aria-invalid')).toBeNull();
    await waitFor(() => expect(lastQuery().date_range_end).toBe(new Date(2026, 11, 18, 5, 9, 59, 999).toISOString()));
  });
});

describe('side panel shell', () => {
  function Shell({ workspaceWidth, onDismiss = () => undefined }: { workspaceWidth: number; onDismiss?: () => void }) {
    const [width, setWidth] = useState(640);
    return (
      <SidePanelShell
        title="Inspector"
        drawerLabel="Message inspector"
        width={width}
        onWidthChange={setWidth}
        defaultWidth={640}
        onDismiss={onDismiss}
        workspaceWidth={workspaceWidth}
      >
        body
      </SidePanelShell>
    );
  }

  it('opens as a drawer without a resize handle below 1,180 px', () => {
    const onDismiss = vi.fn();
    render(<Shell workspaceWidth={1179} onDismiss={onDismiss} />);
    expect(screen.getByRole('dialog', { name: 'Message inspector' })).toBeTruthy();
    expect(screen.queryByRole('separator', { name: 'Resize Inspector panel' })).toBeNull();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(onDismiss).toHaveBeenCalled();
  });

  it('sits beside the list at 1,180 px and resizes by keys, drag and double click within its bounds', () => {
    render(<Shell workspaceWidth={1180} />);
    const handle = screen.getByRole('separator', { name: 'Resize Inspector panel' });
    expect(handle.getAttribute('aria-valuemax')).toBe('820');
    fireEvent.keyDown(handle, { key: 'ArrowLeft' });
    expect(handle.getAttribute('aria-valuenow')).toBe('656');
    fireEvent.keyDown(handle, { key: 'ArrowRight', shiftKey: true });
    expect(handle.getAttribute('aria-valuenow')).toBe('592');
    fireEvent.keyDown(handle, { key: 'Home' });
    expect(handle.getAttribute('aria-valuenow')).toBe('640');

    fireEvent.pointerDown(handle, { button: 0, clientX: 500, pointerId: 1 });
    expect(document.body.classList.contains('is-resizing-panel')).toBe(true);
    fireEvent.pointerMove(handle, { clientX: 200, pointerId: 1 });
    expect(handle.getAttribute('aria-valuenow')).toBe('820');
    fireEvent.pointerMove(handle, { clientX: 900, pointerId: 1 });
    expect(handle.getAttribute('aria-valuenow')).toBe('320');
    fireEvent.pointerUp(handle, { pointerId: 1 });
    expect(document.body.classList.contains('is-resizing-panel')).toBe(false);
    fireEvent.doubleClick(handle);
    expect(handle.getAttribute('aria-valuenow')).toBe('640');
  });
});

describe('view state operations', () => {
  it('opening the facet panel closes the message, selecting a message closes the panel', () => {
    const { result } = renderHook(() => useMessageViewState(null));
    act(() => result.current.selectMessage('m1'));
    act(() => result.current.toggleFacetFilter());
    expect(result.current.selectedMessageId).toBeNull();
    expect(result.current.isFacetFilterOpen).toBe(true);
    act(() => result.current.selectMessage('m2'));
    expect(result.current.isFacetFilterOpen).toBe(false);
    expect(result.current.selectedMessageId).toBe('m2');
  });
});

// A text pasted into a search box may hold a long character (an id copied from a message): the box
// edits it in the bounded editor instead of an input, with the focus and the exact text, and is an
// input again once cleared.
describe('a long character pasted into a search box', () => {
  const LONG = `T17 a${'\u0301'.repeat(5_000)}`;
  it.each([
    ['Search messages', 'Clear message search', false],
    ['Search facets', 'Clear facet search', true],
  ] as const)('moves %s into the bounded editor', async (name, clear, inPanel) => {
    render(<Workspace />);
    await waitFor(() => expect(facetRequests()).toHaveLength(1));
    if (inPanel) fireEvent.click(screen.getByRole('button', { name: 'Facet Filters' }));
    const input = screen.getByRole('textbox', { name }) as HTMLInputElement;
    expect(input.tagName).toBe('INPUT');
    input.focus();
    act(() => {
      fireEvent.paste(input, { clipboardData: { getData: () => LONG } });
    });
    const field = await screen.findByRole('textbox', { name });
    const view = EditorView.findFromDOM(field);
    expect(view, `${name} is the bounded editor`).not.toBeNull();
    expect(view!.state.doc.toString() === LONG, 'the editor holds the text exactly').toBe(true);
    expect(view!.state.selection.main.head).toBe(LONG.length);
    expect(document.activeElement).toBe(view!.contentDOM);
    if (!inPanel) {
      (document.activeElement as HTMLElement).blur();
      fireEvent.click(screen.getByRole('button', { name: 'focus-search' }));
      expect(document.activeElement, 'focus-search reaches the editor').toBe(view!.contentDOM);
    }

    fireEvent.click(screen.getByRole('button', { name: clear }));
    expect((screen.getByRole('textbox', { name }) as HTMLInputElement).tagName).toBe('INPUT');
  });
});
