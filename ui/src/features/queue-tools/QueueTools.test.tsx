import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { heldAnswer } from '../../bridge/mock';
import type { QueueRecord } from '../../bridge/records';
import { TooltipProvider } from '../../components/ui/Tooltip';
import { mockBridgePerTest } from '../../test/mockBridge';
import { expectBoundedText, LONG_LETTER } from '../../test/boundedText';
import { ACCOUNT, queueRecord } from '../../test/queueFixtures';
import { QueueToolsMenu, type QueueToolsMenuProps } from './QueueToolsMenu';

vi.mock('../redrive/RedriveDialog', () => ({
  default: ({ sourceQueue, availableQueues, onOpenChange }: { sourceQueue: QueueRecord; availableQueues: QueueRecord[]; onOpenChange(open: boolean): void }) => (
    <div role="dialog" aria-label="Redrive stand-in">
      {`${sourceQueue.name} of ${availableQueues.length}`}
      <button type="button" onClick={() => onOpenChange(false)}>
        close redrive
      </button>
    </div>
  ),
}));

const bridge = mockBridgePerTest();

const arn = (name: string) => `arn:aws:sqs:us-east-1:${ACCOUNT}:${name}`;
const live = (name: string, overrides: Partial<QueueRecord> = {}) =>
  queueRecord(name, { queue_arn: arn(name), policy_json: null, redrive_policy_json: null, ...overrides });

const dlq = queueRecord('orders-dlq', {
  approximate_message_count: 12500,
  visibility_timeout: 90,
  message_retention_period: 4,
});
const sourceA = queueRecord('billing', { dead_letter_queue: 'orders-dlq' });
const sourceB = queueRecord('orders', { dead_letter_queue: 'orders-dlq' });

function renderMenu(overrides: Partial<QueueToolsMenuProps> = {}) {
  const clipboard = { copiedKey: null as string | null, copy: vi.fn(async () => undefined) };
  const props: QueueToolsMenuProps = {
    selectedQueue: dlq,
    availableQueues: [dlq, sourceA, sourceB],
    awsIdentity: null,
    isDeadLetterQueue: (name) => name === 'orders-dlq',
    clipboard,
    ...overrides,
  };
  const view = render(
    <TooltipProvider>
      <QueueToolsMenu {...props} />
    </TooltipProvider>,
  );
  return { ...view, clipboard, props };
}

function choose(item: string) {
  fireEvent.keyDown(screen.getByRole('button', { name: 'Queue Tools' }), { key: 'Enter' });
  fireEvent.click(screen.getByRole('menuitem', { name: item }));
}

const sourcesOf = (dialog: HTMLElement, column: string) =>
  within(within(dialog).getByRole('group', { name: column }))
    .getAllByText((_text, element) => element?.classList.contains('topology-node__name') ?? false)
    .map((element) => element.textContent);

describe('the queue tools menu', () => {
  it('lists its three tools in order and is disabled without a queue', () => {
    const { unmount } = renderMenu();
    fireEvent.keyDown(screen.getByRole('button', { name: 'Queue Tools' }), { key: 'Enter' });
    const menu = screen.getByRole('menu', { name: 'Queue tools' });
    expect(within(menu).getAllByRole('menuitem').map((item) => item.textContent)).toEqual([
      'View Topology',
      'Queue Redrive',
      'Queue Settings',
    ]);
    unmount();
    renderMenu({ selectedQueue: null });
    expect((screen.getByRole('button', { name: 'Queue Tools' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('opens the redrive dialog with the selected queue, loaded on first use, and drops it when closed', async () => {
    renderMenu();
    choose('Queue Redrive');
    const dialog = await screen.findByRole('dialog', { name: 'Redrive stand-in' });
    expect(dialog.textContent).toContain('orders-dlq of 3');
    fireEvent.click(within(dialog).getByRole('button', { name: 'close redrive' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows the cached settings of the queue', () => {
    renderMenu();
    choose('Queue Settings');
    const dialog = screen.getByRole('dialog', { name: 'Queue Settings' });
    const value = (label: string) => within(dialog).getByRole('group', { name: label }).querySelector('[data-setting-value]')?.textContent;
    expect(value('Visible messages')).toBe((12500).toLocaleString());
    expect(value('Processing time')).toBe('1m 30s');
    expect(value('Message lifetime')).toBe('4 days');
    expect(within(dialog).queryByRole('group', { name: 'Dead letter queue' })).toBeNull();
    expect(within(dialog).getByText('DLQ')).toBeTruthy();
    expect(within(dialog).getByText(dlq.url)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close queue settings' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows the dead-letter row of a source queue and no DLQ chip', () => {
    renderMenu({ selectedQueue: sourceB });
    choose('Queue Settings');
    const dialog = screen.getByRole('dialog', { name: 'Queue Settings' });
    expect(within(dialog).getByRole('group', { name: 'Dead letter queue' }).textContent).toContain('orders-dlq');
    expect(within(dialog).queryByText('DLQ')).toBeNull();
    expect(within(dialog).getByRole('group', { name: 'Processing time' }).textContent).toContain('N/A');
  });
});

describe('the topology dialog', () => {
  it('asks every queue\u2019s details at once and draws a dead-letter queue between its sources', async () => {
    const held = heldAnswer();
    bridge().script('list_dead_letter_source_queues', { ok: [sourceB.url, dlq.url, sourceA.url, sourceB.url] });
    // Answered in the order asked: the queue itself, then its sources as listed.
    bridge().script(
      'get_queue_details',
      [live('orders-dlq'), live('orders', { dead_letter_queue: 'orders-dlq' }), live('billing')].map((ok) => ({ ok, until: held.until })),
    );
    renderMenu();
    choose('View Topology');
    const dialog = screen.getByRole('dialog', { name: 'Topology · orders-dlq' });
    expect(within(dialog).getByText('Loading topology details...')).toBeTruthy();

    // Three detail calls wait together, all with the queue's region; each source is asked once.
    await waitFor(() => expect(bridge().calls.filter((call) => call.cmd === 'get_queue_details')).toHaveLength(3));
    expect(bridge().calls.filter((call) => call.cmd === 'get_queue_details').map((call) => call.args)).toEqual([
      { queueUrl: dlq.url, region: 'us-east-1' },
      { queueUrl: sourceB.url, region: 'us-east-1' },
      { queueUrl: sourceA.url, region: 'us-east-1' },
    ]);
    await act(async () => held.release());
    await waitFor(() => expect(within(dialog).queryByText('Loading topology details...')).toBeNull());
    expect(sourcesOf(dialog, 'Dead-letter sources')).toEqual(['billing', 'orders']);
    expect(sourcesOf(dialog, 'Redrive destinations')).toEqual(['billing', 'orders']);
    const center = dialog.querySelector('.topology-node--center') as HTMLElement;
    expect(within(center).getByText('DLQ target').className).toContain('topology-node__chip--warning');
    expect(center.getAttribute('title')).toBe(arn('orders-dlq'));
    expect(within(center).getByRole('img', { name: 'AWS SQS' })).toBeTruthy();
    expect(within(dialog).getByText('dead-letters to')).toBeTruthy();
    expect(within(dialog).getByText('redrives back to')).toBeTruthy();
    expect(within(dialog).queryByText('Queue diagnostics could not be loaded.')).toBeNull();
    expect(within(dialog).queryByText('No topology relationships were detected.')).toBeNull();
  });

  it('starts afresh when reopened, the abandoned load dropped', async () => {
    const held = heldAnswer();
    bridge().script('list_dead_letter_source_queues', [{ ok: [sourceA.url], until: held.until }, { ok: [] }]);
    bridge().script('get_queue_details', { ok: live('orders-dlq') });
    renderMenu();
    choose('View Topology');
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Close topology dialog' }));
    choose('View Topology');
    const dialog = screen.getByRole('dialog', { name: 'Topology · orders-dlq' });
    await within(dialog).findByText('No topology relationships were detected.');
    await act(async () => held.release());
    expect(within(dialog).queryByRole('group', { name: 'Dead-letter sources' })).toBeNull();
    expect(bridge().commandNames().filter((name) => name === 'list_dead_letter_source_queues')).toHaveLength(2);
  });

  it('draws what arrived when a call is refused, and warns that the topology is partial', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const missing = 'https://sqs.us-east-1.amazonaws.com/123456789012/vanished';
    bridge().script('list_dead_letter_source_queues', { ok: [missing] });
    bridge().script('get_queue_details', [
      { ok: live('orders-dlq') },
      { err: { AwsCall: { kind: 'access_denied', operation: 'sqs:GetQueueAttributes', resource: missing, code: null, kms_action: null, message: 'denied' } } },
    ]);
    renderMenu();
    choose('View Topology');
    const dialog = screen.getByRole('dialog', { name: 'Topology · orders-dlq' });
    await within(dialog).findByText('Queue diagnostics could not be loaded.');
    expect(within(dialog).getByText('Falling back to cached queue relationships. Some topology details may be partial.')).toBeTruthy();
    expect(within(dialog).queryByText('denied')).toBeNull();
    const node = within(within(dialog).getByRole('group', { name: 'Dead-letter sources' })).getByText('vanished').closest('.topology-node');
    expect(node?.getAttribute('title')).toBe(missing);
    expect(node?.textContent).toContain('us-east-1');
  });

  it('shows a queue with no relationships alone, with the notice, and copies its identifiers', async () => {
    bridge().script('list_dead_letter_source_queues', { err: { AwsCall: { kind: 'other', operation: 'x', resource: 'y', message: 'z' } } });
    bridge().script('get_queue_details', { ok: live('orders-dlq') });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { clipboard } = renderMenu();
    choose('View Topology');
    const dialog = screen.getByRole('dialog', { name: 'Topology · orders-dlq' });
    await within(dialog).findByText('No topology relationships were detected.');
    expect(within(dialog).getByText('No queue relationships were detected for this queue.')).toBeTruthy();
    // The refused listing made the load partial.
    expect(within(dialog).getByText('Queue diagnostics could not be loaded.')).toBeTruthy();

    const identifiers = within(dialog).getByRole('region', { name: 'Queue identifiers' });
    expect(within(identifiers).getByText(arn('orders-dlq'))).toBeTruthy();
    fireEvent.click(within(identifiers).getByRole('button', { name: 'Copy ARN' }));
    fireEvent.click(within(identifiers).getByRole('button', { name: 'Copy URL' }));
    expect(clipboard.copy.mock.calls).toEqual([
      ['topology-arn', arn('orders-dlq')],
      ['topology-url', dlq.url],
    ]);
  });

  it('opens the queue\u2019s console page through the shell', async () => {
    bridge().script('list_dead_letter_source_queues', { ok: [] });
    bridge().script('get_queue_details', { ok: live('orders-dlq') });
    renderMenu();
    choose('View Topology');
    const link = screen.getByRole('link', { name: 'Open in AWS Console' });
    expect(link.getAttribute('rel')).toContain('noreferrer');
    fireEvent.click(link);
    await waitFor(() => expect(bridge().calls.find((call) => call.cmd === 'plugin:opener|open_url')?.args).toEqual({
      url: `https://console.aws.amazon.com/sqs/v3/home?region=us-east-1#/queues/${encodeURIComponent(dlq.url)}`,
    }));
  });
});

// A server may list a queue whose name holds a letter with 60,000 combining marks: its name, URL and
// ARN are drawn in pieces, titles shortened, and copied whole.
describe('a queue named with a long character', () => {
  const name = `Q ${LONG_LETTER}`;
  const named = live(name);
  it.each(['Queue Settings', 'View Topology'])('is drawn bounded by %s', async (tool) => {
    bridge().script('list_dead_letter_source_queues', { ok: [] });
    bridge().script('get_queue_details', { ok: named });
    const { clipboard } = renderMenu({ selectedQueue: named, availableQueues: [named], isDeadLetterQueue: () => false });
    choose(tool);
    const dialog = screen.getByRole('dialog');
    if (tool === 'View Topology') {
      const identifiers = await within(dialog).findByRole('region', { name: 'Queue identifiers' });
      fireEvent.click(within(identifiers).getByRole('button', { name: 'Copy ARN' }));
      expect(clipboard.copy).toHaveBeenCalledWith('topology-arn', arn(name));
      expectBoundedText(dialog, arn(name));
    }
    expectBoundedText(dialog, named.url);
    expectBoundedText(dialog, name);
  });
});
