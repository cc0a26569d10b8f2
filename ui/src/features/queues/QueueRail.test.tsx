import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EditorView } from '@codemirror/view';
import { installMockBridge, type MockBridge } from '../../bridge/mock';
import { useToast } from '../../hooks/useToast';
import type { CacheStatsState } from '../messages';
import { useFetchControls, type FetchControls, useFetchSettings } from '../fetch';
import type { Connection } from '../connection';
import { QueueRail, RAIL_COLLAPSED_STORAGE_KEY } from './QueueRail';
import { fakeConnection, queueRecord } from '../../test/queueFixtures';
import { useQueueCatalogue } from './useQueueCatalogue';
import { expectBoundedText, LONG_LETTER } from '../../test/boundedText';

let bridge: MockBridge;

beforeEach(() => {
  window.localStorage.clear();
  bridge = installMockBridge({ responses: { hydrate_queue_summaries: { ok: null } } });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

const noStats: CacheStatsState = { stats: null, reload: async () => undefined, setCleared: () => undefined, forget: () => undefined };

interface HarnessProps {
  connection: Connection;
  showOperations?: boolean;
  stagedCountByQueueId?: Record<string, number>;
}

/** The rail composed as the workspace composes it: the catalogue reaches the fetch controls' live tail through a ref. */
function Harness({ connection, showOperations = false, stagedCountByQueueId = {} }: HarnessProps) {
  const toast = useToast();
  const fetchRef = useRef<FetchControls | null>(null);
  const catalogue = useQueueCatalogue({
    connection,
    liveTail: {
      get isLiveTailing() {
        return fetchRef.current?.isLiveTailing ?? false;
      },
      stopLiveTail: () => fetchRef.current?.stopLiveTail() ?? Promise.resolve(true),
    },
    onSelectionChanged: () => undefined,
  });
  const settings = useFetchSettings();
  const fetch = useFetchControls({
    selectedQueue: catalogue.selectedQueue,
    settings,
    connection,
    cacheStats: noStats,
    requestRelease: async () => 'not_needed',
    onQueueRefreshed: () => undefined,
    onCacheCleared: () => undefined,
    toast,
  });
  fetchRef.current = fetch;
  return <QueueRail catalogue={catalogue} connection={connection} fetch={fetch} stagedCountByQueueId={stagedCountByQueueId} showOperations={showOperations} />;
}

const orders = queueRecord('orders', { dead_letter_queue: 'orders-dlq' });
const ordersDlq = queueRecord('orders-dlq');
const billing = queueRecord('billing.fifo', { dead_letter_queue: 'billing-processing-service-events-primary-dlq.fifo' });
const billingDlq = queueRecord('billing-processing-service-events-primary-dlq.fifo');

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

describe('the queue rail', () => {
  it('groups the queues, marks the selected one and selects on a click', async () => {
    render(<Harness connection={fakeConnection({ availableQueues: [ordersDlq, orders, billingDlq, billing] })} />);
    await settle();
    const sections = screen.getAllByRole('region').map((section) => [
      section.getAttribute('aria-label'),
      within(section).getAllByRole('button').map((item) => item.getAttribute('title')),
    ]);
    expect(sections).toEqual([
      ['Standard', ['orders']],
      ['FIFO', ['billing.fifo']],
      ['Dead-letter', ['orders-dlq', 'billing-processing-service-events-primary-dlq.fifo']],
    ]);
    fireEvent.click(screen.getByTitle('orders'));
    await settle();
    expect(screen.getByTitle('orders').className).toContain('queue-list-item--active');

    fireEvent.click(screen.getByRole('button', { name: 'FIFO' }));
    expect(screen.getByRole('button', { name: 'FIFO' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getAllByRole('region').map((s) => s.getAttribute('aria-label'))).toEqual(['FIFO', 'Dead-letter']);

    fireEvent.change(screen.getByLabelText('Filter queues'), { target: { value: 'nothing' } });
    expect(screen.getByText('No queues match these filters')).toBeTruthy();
    expect(screen.getByText('Try a different type or clear the search.')).toBeTruthy();
  });

  it('shows placeholders and "..." while loading, and the empty message for a region without queues', () => {
    const { rerender } = render(<Harness connection={fakeConnection({ isLoadingQueues: true })} />);
    expect(screen.getByText('...')).toBeTruthy();
    expect(screen.queryByText('No queues match these filters')).toBeNull();
    rerender(<Harness connection={fakeConnection()} />);
    expect(screen.getByText('No queues match these filters')).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByLabelText('Filter queues'));
  });

  it('keeps the collapsed flag in local storage, so a new rail starts collapsed', () => {
    const connection = fakeConnection({ availableQueues: [orders] });
    const first = render(<Harness connection={connection} />);
    expect(window.localStorage.getItem(RAIL_COLLAPSED_STORAGE_KEY)).toBe('false');
    fireEvent.click(screen.getByRole('button', { name: 'Collapse queue list' }));
    expect(window.localStorage.getItem(RAIL_COLLAPSED_STORAGE_KEY)).toBe('true');
    first.unmount();

    render(<Harness connection={connection} showOperations />);
    expect(screen.getByRole('button', { name: 'Expand queue list' })).toBeTruthy();
    expect(screen.queryByText('Operations')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Expand queue list' }));
    expect(window.localStorage.getItem(RAIL_COLLAPSED_STORAGE_KEY)).toBe('false');
    expect(screen.getByText('Operations')).toBeTruthy();
  });

  it('tells the collapsed strip about staged actions on other queues and offers the retry', async () => {
    window.localStorage.setItem(RAIL_COLLAPSED_STORAGE_KEY, 'true');
    render(
      <Harness
        connection={fakeConnection({ availableQueues: [orders], queueListError: 'Unable to list queues for this region.' })}
        stagedCountByQueueId={{ [billing.id]: 2 }}
      />,
    );
    expect(screen.getByRole('button', { name: 'Expand queue list — staged actions on other queues' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Retry queue loading' }).getAttribute('title')).toBe(
      'Unable to load queues Unable to list queues for this region.',
    );
  });

  it('marks failed queues and lists two names and the rest as a count in the banner details', async () => {
    const names = ['q1', 'q2', 'q3', 'q4', 'q5'];
    const queues = names.map((name) => queueRecord(name));
    render(<Harness connection={fakeConnection({ availableQueues: queues })} />);
    await vi.waitFor(() => expect(bridge.commandNames()).toContain('hydrate_queue_summaries'));
    await settle();
    const session = bridge.calls.find((call) => call.cmd === 'hydrate_queue_summaries')!.args!.queueLoadSession;
    act(() => {
      for (const queue of queues) {
        bridge.emit('queue-summary-update', {
          queue_load_session: session,
          queue_url: queue.url,
          summary: null,
          error: 'Connection reset',
          error_detail: {
            AwsCall: { kind: 'network', operation: 'sqs:GetQueueAttributes', resource: queue.url, code: null, kms_action: null, message: 'Connection reset' },
          },
        });
      }
    });
    const banner = screen.getByRole('status');
    expect(banner.getAttribute('data-icon')).toBe('network');
    expect(banner.textContent).toContain("5 queues couldn't load");
    expect(banner.textContent).toContain('Network error — check your connection and retry.');
    expect(screen.getByTitle('q3 — Connection reset').getAttribute('data-load-failed')).toBe('true');

    fireEvent.click(within(banner).getByRole('button', { name: 'Details' }));
    const details = banner.querySelector('.queue-load-banner__details')!;
    expect([...details.children].map((line) => line.textContent)).toEqual([
      'network · sqs:GetQueueAttributes',
      'us-east-1 · account 123456789012',
      'q1q2+3 more affected queues',
    ]);
    expect(within(banner).getByRole('button', { name: 'Copy full error' })).toBeTruthy();
  });
});

// An SQS-compatible server may list a queue whose name holds a letter with 60,000 combining marks
// (the emulator creates one): the rail draws it in pieces and its title shortened, as every view of
// outside text does.
describe('a queue name of outside text', () => {
  it('is drawn in pieces in the rail, its name whole', async () => {
    const name = `Q ${LONG_LETTER}`;
    const { container } = render(<Harness connection={fakeConnection({ availableQueues: [queueRecord(name)] })} />);
    await settle();
    expectBoundedText(container, name);
  });
});

describe('a long character pasted into the queue filter', () => {
  beforeEach(() => {
    // The bounded editor the filter moves to measures ranges, which jsdom does not lay out.
    Range.prototype.getClientRects ??= () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
    Range.prototype.getBoundingClientRect ??= () => new DOMRect();
  });

  it('moves the filter into the bounded editor, which filters the rail by the whole text', async () => {
    const long = `a${'\u0301'.repeat(5_000)}`;
    const named = queueRecord(`Q ${long}`);
    render(<Harness connection={fakeConnection({ availableQueues: [queueRecord('orders'), named] })} />);
    await settle();
    const input = screen.getByRole('textbox', { name: 'Filter queues' });
    expect(input.tagName).toBe('INPUT');
    act(() => {
      fireEvent.paste(input, { clipboardData: { getData: () => long } });
    });
    const field = await screen.findByRole('textbox', { name: 'Filter queues' });
    const view = EditorView.findFromDOM(field);
    expect(view, 'the filter is the bounded editor').not.toBeNull();
    expect(view!.state.doc.toString() === long, 'the editor holds the text exactly').toBe(true);
    expect(document.activeElement).toBe(view!.contentDOM);
    await settle();
    expect(screen.queryByTitle('orders')).toBeNull();
    expect(screen.getAllByRole('button').map((button) => button.textContent!.slice(0, 3))).toContain('Q a');
  });
});
