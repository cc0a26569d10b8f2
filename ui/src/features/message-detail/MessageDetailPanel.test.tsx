import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../../bridge/mock';
import type { CachedMessage, StagedAction } from '../../bridge/records';
import { Toast } from '../../components/ui/Toast';
import { TooltipProvider } from '../../components/ui/Tooltip';
import { useCopy } from '../../hooks/useCopy';
import { useToast } from '../../hooks/useToast';
import { InspectorBody, InspectorHeaderActions } from './MessageDetailPanel';
import { stagingWith } from '../../test/stagingFixtures';
import type { Staging } from '../staging';
import { message, QUEUE, stagedEdit } from '../../test/messageFixtures';
import { useMessageDetails } from './useMessageDetails';
import { LARGE_TEXT_NOTE } from './CodeView';
import { prettyJsonText } from '../../lib/json';

let bridge: MockBridge;
const writeText = vi.fn<(text: string) => Promise<void>>();

beforeEach(() => {
  bridge = installMockBridge({});
  writeText.mockReset();
  writeText.mockResolvedValue(undefined);
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

function Workspace({ messageId, stagedAction }: { messageId: string; stagedAction?: StagedAction }) {
  const toast = useToast();
  const clipboard = useCopy();
  const details = useMessageDetails(QUEUE, toast);
  return (
    <TooltipProvider>
      <InspectorBody messageId={messageId} details={details} stagedAction={stagedAction} clipboard={clipboard} />
      <Toast toast={toast.toast} onDismiss={toast.dismissToast} />
    </TooltipProvider>
  );
}

function showMessage(detail: CachedMessage | null, stagedAction?: StagedAction) {
  bridge.script('get_message_detail', { ok: detail });
  return render(<Workspace messageId={detail?.message_id ?? 'm1'} stagedAction={stagedAction} />);
}

const tab = (name: string | RegExp) => screen.getByRole('tab', { name });
const tabNames = () => screen.getAllByRole('tab').map((element) => element.textContent);
const shownTabName = () => screen.getAllByRole('tab').find((element) => element.getAttribute('aria-selected') === 'true')?.textContent;
const jsonLines = () =>
  [...screen.getByTestId('detail-json').querySelectorAll('code > span')].map((line) =>
    [...line.childNodes].slice(1).map((node) => node.textContent).join(''),
  );

describe('inspector body', () => {
  it('asks for the detail while showing the loading state, then shows the message with its tabs', async () => {
    bridge.script('get_message_detail', { ok: message('m1'), delayMs: 20 });
    render(<Workspace messageId="m1" />);
    expect(screen.getByText('Loading message details...')).toBeTruthy();
    expect(screen.getByTestId('inspector-message-id').textContent).toBe('m1');
    await screen.findByRole('tab', { name: 'Body' });
    expect(bridge.calls.filter((call) => call.cmd === 'get_message_detail')).toHaveLength(1);
    expect(tabNames()).toEqual(['Body', 'Attributes (0)', 'System', 'Raw']);
    expect(jsonLines()).toEqual(['{', '  "order": 1', '}']);
    const key = screen.getByText('"order"');
    expect(key.className).toBe('text-syntax-key');
    expect(key.nextElementSibling?.className).toBe('text-syntax-punctuation');
    expect(screen.getByText('1', { selector: '.text-syntax-number' })).toBeTruthy();
  });

  it('shows the notice of a detail that is no longer cached, and Retry asks again', async () => {
    bridge.script('get_message_detail', [{ ok: null }, { ok: message('m1') }]);
    render(<Workspace messageId="m1" />);
    expect(await screen.findByText('Unable to load message details')).toBeTruthy();
    expect(screen.getByText('This message is no longer available in the local cache.')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Retry message details' }));
    await screen.findByRole('tab', { name: 'Body' });
    expect(screen.queryByText('Unable to load message details')).toBeNull();
  });

  it('shows the text of a refusal in the notice', async () => {
    bridge.script('get_message_detail', { err: 'database is locked' });
    render(<Workspace messageId="m1" />);
    expect(await screen.findByText('database is locked')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Retry message details' })).toBeTruthy();
  });

  it('shows nested JSON expanded and copies the body re-indented with the inner JSON still a string', async () => {
    showMessage(message('m1', { body: '{"id":7,"payload":"{\\"ok\\":true}"}' }));
    await screen.findByRole('tab', { name: 'Body' });
    expect(jsonLines()).toEqual(['{', '  "id": 7,', '  "payload": {', '    "ok": true', '  }', '}']);
    const copyBody = screen.getByRole('button', { name: 'Copy message body' });
    await userEvent.click(copyBody);
    expect(writeText).toHaveBeenCalledWith('{\n  "id": 7,\n  "payload": "{\\"ok\\":true}"\n}');
    expect(copyBody.getAttribute('data-copied')).toBe('true');
    expect(screen.getByRole('button', { name: 'Copy message ID' }).getAttribute('data-copied')).toBeNull();
  });

  it.each([
    ['plain text', 'order 42 shipped\n  to Lyon'],
    ['the literal null', 'null'],
  ])('shows %s as it is and copies it unchanged', async (_name, body) => {
    showMessage(message('m1', { body }));
    await screen.findByRole('tab', { name: 'Body' });
    expect(screen.queryByTestId('detail-json')).toBeNull();
    expect(screen.getByTestId('detail-raw-text').textContent).toBe(body);
    await userEvent.click(screen.getByRole('button', { name: 'Copy message body' }));
    expect(writeText).toHaveBeenCalledWith(body);
  });

  it('counts only the message attributes in the Attributes tab title', async () => {
    const attributes: Record<string, string> = {
      SenderId: 'AID',
      SentTimestamp: '1',
      ApproximateFirstReceiveTimestamp: '2',
      MessageGroupId: 'g',
    };
    for (let n = 1; n <= 10; n += 1) attributes[`attr${n}`] = `v${n}`;
    showMessage(message('m1', { attributes }));
    await userEvent.click(await screen.findByRole('tab', { name: 'Attributes (10)' }));
    const ledger = screen.getByRole('tabpanel');
    expect(within(ledger).getByText('attr1')).toBeTruthy();
    expect(within(ledger).queryByText('SenderId')).toBeNull();
  });

  it('offers the Envelope tab for an SNS notification and lists its rows', async () => {
    showMessage(message('m1', { body: '{"Type":"Notification","Message":"hi"}' }));
    await userEvent.click(await screen.findByRole('tab', { name: 'Envelope' }));
    expect(within(screen.getByRole('tabpanel')).getByText('Notification')).toBeTruthy();
  });
});

describe('manual S3 retrieval', () => {
  const required = message('m1', {
    external_payload_status: 'manual_required',
    external_payload_ref: { bucket: 'b', key: 'k' },
    external_payload_size_bytes: 1536,
  });

  it('shows "Retrieving..." while it runs, then the retrieved status and the S3 tab', async () => {
    showMessage(required);
    expect(await screen.findByText('Manual retrieval required (1.5 KB)')).toBeTruthy();
    expect(tabNames()).not.toContain('S3');
    bridge.script('retrieve_message_payload', {
      ok: { ...required, external_payload_status: 'manual_resolved', resolved_body: '{"large":true}' },
      delayMs: 20,
    });
    // A synchronous click: the answer cannot have arrived when the button is looked at.
    fireEvent.click(screen.getByRole('button', { name: 'Retrieve' }));
    const pending = screen.getByRole('button', { name: 'Retrieving...' }) as HTMLButtonElement;
    expect(pending.disabled).toBe(true);
    expect(await screen.findByText('Manually retrieved (1.5 KB)')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Retriev/ })).toBeNull();
    await userEvent.click(tab('S3'));
    expect(jsonLines()).toEqual(['{', '  "large": true', '}']);
  });

  it('notes a retrieved payload whose object is not UTF-8 text, as text only', async () => {
    showMessage(required);
    expect(await screen.findByText('Manual retrieval required (1.5 KB)')).toBeTruthy();
    expect(screen.queryByTestId('inspector-payload-note')).toBeNull();
    bridge.script('retrieve_message_payload', {
      ok: {
        ...required,
        external_payload_status: 'manual_resolved',
        external_payload_size_bytes: 4,
        resolved_body: 'caf\uFFFD',
        external_payload_not_utf8: true,
      },
    });
    await userEvent.click(screen.getByRole('button', { name: 'Retrieve' }));
    const note = await screen.findByTestId('inspector-payload-note');
    expect(note.textContent).toBe('Contains bytes that are not UTF-8; shown with replacement characters');
    expect(note.children).toHaveLength(0);
    expect(within(screen.getByTestId('inspector-payload-status')).getByText('Manually retrieved (4 B)')).toBeTruthy();
  });

  it.each([
    [
      'an AWS failure',
      { AwsCall: { kind: 'access_denied', operation: 's3:GetObject', resource: 'b/k', message: 'Access Denied for b/k' } },
      'Access Denied for b/k',
    ],
    ['a refusal of the core', 'Payload size (20000000 bytes) exceeds manual retrieval cap of 10485760 bytes', 'Failed to retrieve payload from S3'],
  ])('reports %s in a toast and keeps Retrieve', async (_name, refusal, text) => {
    showMessage(required);
    bridge.script('retrieve_message_payload', { err: refusal });
    await userEvent.click(await screen.findByRole('button', { name: 'Retrieve' }));
    expect((await screen.findByRole('alert')).textContent).toContain(text);
    expect((screen.getByRole('button', { name: 'Retrieve' }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByText('Manual retrieval required (1.5 KB)')).toBeTruthy();
  });
});

describe('tabs', () => {
  it('falls back to the Body tab while the staged edit is gone, returns to it when staged again, and resets for another message', async () => {
    bridge.script('get_message_detail', [{ ok: message('m1') }, { ok: message('m2') }]);
    const edit = stagedEdit('m1', { edited_attributes: { tenant: { data_type: 'String', string_value: 'acme' } } });
    const { rerender } = render(<Workspace messageId="m1" stagedAction={edit} />);
    await userEvent.click(await screen.findByRole('tab', { name: 'Staged edit' }));
    expect(jsonLines()).toEqual(['{', '  "order": 2', '}']);
    expect(screen.getByText('acme')).toBeTruthy();

    rerender(<Workspace messageId="m1" />);
    expect(tabNames()).not.toContain('Staged edit');
    expect(shownTabName()).toBe('Body');
    rerender(<Workspace messageId="m1" stagedAction={edit} />);
    expect(shownTabName()).toBe('Staged edit');

    rerender(<Workspace messageId="m2" />);
    await screen.findByRole('tab', { name: 'Body' });
    await waitFor(() => expect(screen.getByTestId('inspector-message-id').textContent).toBe('m2'));
    expect(shownTabName()).toBe('Body');
  });

  it('shows the system rows and the raw record', async () => {
    showMessage(message('m1', { attributes: { ApproximateFirstReceiveTimestamp: 'not a date' }, approximate_receive_count: 3 }));
    await userEvent.click(await screen.findByRole('tab', { name: 'System' }));
    const ledger = within(screen.getByRole('tabpanel'));
    expect(ledger.getByText('not a date')).toBeTruthy();
    expect(ledger.getByText('—')).toBeTruthy();
    expect(ledger.getByText('3')).toBeTruthy();
    await userEvent.click(tab('Raw'));
    await userEvent.click(screen.getByRole('button', { name: 'Copy raw message JSON' }));
    expect(JSON.parse(writeText.mock.calls[0]?.[0] ?? '')).toMatchObject({ message_id: 'm1', approximate_receive_count: 3 });
  });
});

describe('inspector header actions', () => {
  const render_ = (staging: Staging, props: { detail?: CachedMessage; stagedAction?: StagedAction } = {}) => {
    const onClose = vi.fn();
    render(
      <TooltipProvider>
        <InspectorHeaderActions messageId="m1" staging={staging} onClose={onClose} {...props} />
      </TooltipProvider>,
    );
    return onClose;
  };
  const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
  const slot = stagingWith;

  it('shows the staging actions disabled while the staging operations are absent', async () => {
    const onClose = render_(slot(), { detail: message('m1') });
    for (const name of ['Stage Delete', 'Stage Send', 'Stage Edit & Send']) expect(button(name).disabled).toBe(true);
    await userEvent.click(button('Close inspector'));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('stages the message and marks the staged action', async () => {
    const stageSingleAction = vi.fn();
    render_(slot({ stageSingleAction }), { stagedAction: { ...stagedEdit('m1'), action_type: 'delete' } });
    expect(button('Stage Delete').getAttribute('data-active')).toBe('true');
    expect(button('Stage Send').getAttribute('data-active')).toBeNull();
    await userEvent.click(button('Stage Delete'));
    await userEvent.click(button('Stage Send'));
    expect(stageSingleAction.mock.calls).toEqual([
      ['delete', 'm1'],
      ['send', 'm1'],
    ]);
  });

  it.each([
    ['without a detail', undefined, 'Edit staged changes', true],
    ['with the detail', message('m1'), 'Edit staged changes', false],
  ])('offers the staged edit for editing again %s', async (_name, detail, label, disabled) => {
    const stageEditSend = vi.fn();
    render_(slot({ stageEditSend }), { detail, stagedAction: stagedEdit('m1') });
    expect(button(label).getAttribute('data-active')).toBe('true');
    expect(button(label).disabled).toBe(disabled);
    await userEvent.click(button(label));
    expect(stageEditSend.mock.calls).toEqual(detail ? [[detail]] : []);
  });
});

describe('select all in a pane', () => {
  const detail = message('m1', {
    attributes: { SenderId: 'AIDAEXAMPLE', ApproximateFirstReceiveTimestamp: '1767225600000', Colour: 'blue' },
    resolved_body: 'the payload\nas stored',
    external_payload_ref: { s3BucketName: 'b', s3Key: 'k' },
    external_payload_status: 'auto_resolved',
  });

  // A code pane copies its shown text whole; a ledger leaves the copy of its selection to the page.
  it.each([
    ['Body', 'Message body', detail, '{\n  "order": 1\n}'],
    ['Body', 'Message body', message('m1', { body: 'plain text\nof two lines' }), 'plain text\nof two lines'],
    ['S3', 'S3 payload', detail, 'the payload\nas stored'],
    ['Raw', 'Raw message JSON', detail, JSON.stringify(detail, null, 2)],
    [/^Attributes/, 'Attributes', detail, undefined],
    ['System', 'System', detail, undefined],
  ])('in the %s tab selects the pane alone once clicked into', async (name, label, shown, copied) => {
    showMessage(shown);
    await userEvent.click(await screen.findByRole('tab', { name }));
    const pane = within(screen.getByRole('tabpanel')).getByRole('region', { name: label });
    await userEvent.click(pane);
    expect(document.activeElement).toBe(pane);
    await userEvent.keyboard('{Control>}a{/Control}');
    expect(window.getSelection()?.toString()).toBe(pane.textContent);
    const setData = vi.fn();
    fireEvent.copy(pane, { clipboardData: { setData } });
    expect(setData.mock.calls).toEqual(copied === undefined ? [] : [['text/plain', copied]]);
  });

  // However the selection changes after select all (keys, the pointer), the copy is the selection's.
  it.each([
    ['shrunk from its end', (text: Node) => window.getSelection()?.extend(text, 4)],
    ['made anew', (text: Node) => window.getSelection()?.setBaseAndExtent(text, 2, text, 6)],
    ['collapsed', (text: Node) => window.getSelection()?.collapse(text, 3)],
  ])('copies the selection once it is %s after select all', async (_name, change) => {
    showMessage(message('m1', { body: 'plain text\nof two lines' }));
    const pane = await screen.findByRole('region', { name: 'Message body' });
    await userEvent.click(pane);
    await userEvent.keyboard('{Control>}a{/Control}');
    const setData = vi.fn();
    fireEvent.copy(pane, { clipboardData: { setData } });
    expect(setData.mock.calls).toEqual([['text/plain', 'plain text\nof two lines']]);

    change(screen.getByTestId('detail-raw-text').firstChild!);
    setData.mockClear();
    fireEvent.copy(pane, { clipboardData: { setData } });
    expect(setData).not.toHaveBeenCalled();
  });
});

describe('message detail with large texts', () => {
  /** Minified JSON of about `size` characters: an array of small orders. */
  const largeJson = (size: number) => {
    const items: string[] = [];
    let length = 0;
    for (let n = 0; length < size; n += 1) {
      const item = `{"id":${n},"sku":"SKU-${n}","tags":["a","b"],"price":${n}.5,"ok":${n % 2 === 0},"note":null}`;
      items.push(item);
      length += item.length + 1;
    }
    return `{"orders":[${items.join(',')}]}`;
  };
  const MIB = 1024 * 1024;
  const body = largeJson(MIB);
  const payload = largeJson(2 * MIB);
  const plain = 'x'.repeat(MIB);
  const detail = message('m1', {
    body,
    resolved_body: payload,
    external_payload_ref: { s3BucketName: 'b', s3Key: 'k' },
    external_payload_status: 'auto_resolved',
  });
  const panelNodes = () => screen.getByRole('tabpanel').querySelectorAll('*').length;

  it.each([
    ['Body', 'Copy message body', detail, prettyJsonText(body), true],
    ['S3', 'Copy S3 payload', detail, prettyJsonText(payload), true],
    ['Raw', 'Copy raw message JSON', detail, JSON.stringify(detail, null, 2), false],
    ['Body', 'Copy message body', message('m1', { body: plain }), plain, true],
  ])('draws only the visible stretch of the %s tab and copies the whole text', async (name, copyLabel, shown, copied, noted) => {
    showMessage(shown);
    await userEvent.click(await screen.findByRole('tab', { name }));
    const pane = await within(screen.getByRole('tabpanel')).findByTestId('detail-large-text');
    expect(panelNodes()).toBeLessThan(1_500);
    expect(pane.textContent?.length).toBeLessThan(copied.length / 4);
    expect(screen.queryByTestId('detail-large-note') !== null).toBe(noted);
    if (noted) expect(screen.getByTestId('detail-large-note').textContent).toBe(LARGE_TEXT_NOTE);
    await userEvent.click(screen.getByRole('button', { name: copyLabel }));
    expect(writeText).toHaveBeenLastCalledWith(copied);
  });

  it('colours and numbers the rows in view of a large text that has a pretty form', async () => {
    const medium = largeJson(100 * 1024);
    showMessage(message('m1', { body: medium }));
    const pane = await screen.findByTestId('detail-large-text');
    expect(screen.queryByTestId('detail-large-note')).toBeNull();
    const numbers = [...pane.querySelectorAll('.cm-lineNumbers .cm-gutterElement')].map((number) => number.textContent).filter((number) => number !== '');
    const lines = [...pane.querySelectorAll('.cm-line')].map((line) => line.textContent);
    expect(numbers.slice(1, 5)).toEqual(['1', '2', '3', '4']);
    expect(lines.slice(0, 4)).toEqual(['{', '  "orders": [', '    {', '      "id": 0,']);
    expect(within(pane).getAllByText('"id"')[0]?.className).toBe('text-syntax-key');
    expect(panelNodes()).toBeLessThan(1_500);
  });

  it('copies the whole shown text after select all in the pane, and nothing with nothing selected', async () => {
    showMessage(message('m1', { body: plain }));
    const pane = await screen.findByTestId('detail-large-text');
    const content = await within(pane).findByRole('region', { name: 'Message body' });
    content.focus();
    const setData = vi.fn();
    const copy = () => fireEvent.copy(content, { clipboardData: { setData, clearData: vi.fn() } });
    expect(copy()).toBe(false);
    expect(setData).not.toHaveBeenCalled();
    fireEvent.keyDown(content, { key: 'a', ctrlKey: true });
    copy();
    expect(setData).toHaveBeenCalledWith('text/plain', plain);
  });
});
