import { act, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { EditorView } from '@codemirror/view';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge, type MockStep } from '../../bridge/mock';
import type { CachedMessage, QueueRecord, StagedAction } from '../../bridge/records';
import { Toast } from '../../components/ui/Toast';
import { useToast } from '../../hooks/useToast';
import { installPopupPolyfills, queue } from '../../test/connectionFixtures';
import { message, stagedEdit } from '../../test/messageFixtures';
import { previousCharacterBreak } from '../message-detail';
import { LazySendMessageDialog } from './LazySendMessageDialog';
import SendMessageDialog, { type SendMessageDialogProps } from './SendMessageModal';
import type { DeleteOriginalAvailability, SendMode } from './sendForm';
import { stageSendActions, useDeleteOriginalAvailability } from './sendStaging';

const SOURCE = queue('orders');
const QUEUES: QueueRecord[] = [queue('orders'), queue('billing'), queue('archive'), { ...queue('jobs.fifo'), queue_type: 'FIFO' }];
const HELD_TEXT = 'Originals will be deleted only after each destination send is confirmed.';

let bridge: MockBridge;

beforeAll(async () => {
  // The first test pays for loading the dialog's module; afterwards the lazy import resolves at once.
  await import('./SendMessageModal');
  installPopupPolyfills();
  // jsdom measures no layout; the editor asks text ranges for their boxes.
  const noRects = () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
  Range.prototype.getClientRects ??= noRects;
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
});

beforeEach(() => {
  bridge = installMockBridge({ responses: { upsert_staged_actions: { ok: [] } } });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

const held = (ids: string[], actionable = true): MockStep => ({
  ok: ids.map((id) => ({ message_id: id, actionable, received_at: null, visibility_deadline: null })),
});

interface ControllerProps {
  mode?: SendMode;
  messageIds?: string[];
  editMessage?: CachedMessage;
  stagedEdit?: StagedAction;
  sourceQueueUrls?: string[];
}

/** What the staging controller does around the dialog, with the bridge mocked. */
function Controller({ mode = 'send', messageIds = ['m1'], editMessage, stagedEdit: edit, sourceQueueUrls = [] }: ControllerProps) {
  const toast = useToast();
  const [open, setOpen] = useState(true);
  const availability = useDeleteOriginalAvailability(open, SOURCE.url, messageIds);
  return (
    <>
      <span data-testid="open">{String(open)}</span>
      <LazySendMessageDialog
        isOpen={open}
        onOpenChange={setOpen}
        mode={mode}
        messageCount={messageIds.length}
        sourceQueue={SOURCE}
        availableQueues={QUEUES}
        sourceQueueUrls={sourceQueueUrls}
        deleteOriginalAvailability={availability}
        editMessage={editMessage}
        stagedEdit={edit}
        onSubmit={(values) =>
          stageSendActions({ sourceQueue: SOURCE, mode, messageIds, values, showCommandError: toast.showCommandError })
        }
      />
      <Toast toast={toast.toast} onDismiss={toast.dismissToast} />
    </>
  );
}

async function openDialog(props: ControllerProps = {}) {
  render(<Controller {...props} />);
  return screen.findByRole('dialog');
}

const deleteBox = () => screen.getByRole('checkbox', { name: 'Delete originals after successful send' });
const primary = (name: string | RegExp = /^Stage Send/) => screen.getByRole('button', { name }) as HTMLButtonElement;
const upserts = () => bridge.calls.filter((call) => call.cmd === 'upsert_staged_actions');
const statusCalls = () => bridge.calls.filter((call) => call.cmd === 'get_live_message_status');
const bodyEditor = () => EditorView.findFromDOM(screen.getByRole('textbox', { name: 'Message body' }))!;

function chooseDestination(name: string) {
  fireEvent.keyDown(screen.getByRole('combobox', { name: 'Destination queue' }), { key: 'Enter' });
  fireEvent.click(screen.getByRole('option', { name }));
}

function replaceBody(text: string) {
  const view = bodyEditor();
  act(() => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } }));
}

const target = (name: string) => ({
  target_queue_id: `id-${name}`,
  target_queue_url: queue(name).url,
  target_queue_name: name,
});

const source = (messageId: string) => ({
  queue_id: SOURCE.id,
  queue_name: SOURCE.name,
  queue_url: SOURCE.url,
  queue_region: SOURCE.region,
  message_id: messageId,
});

describe('delete-original availability', () => {
  it('is "checking" from the opening until the answer, asks once, and forgets the answer on closing', async () => {
    bridge.script('get_live_message_status', [held(['m1', 'm2']), held(['m1', 'm2'], false)]);
    const { result, rerender } = renderHook(({ open, ids }) => useDeleteOriginalAvailability(open, SOURCE.url, ids), {
      initialProps: { open: false, ids: ['m1', 'm2'] },
    });
    expect(result.current).toBe('unavailable');
    expect(statusCalls()).toEqual([]);

    rerender({ open: true, ids: ['m1', 'm2'] });
    expect(result.current).toBe('checking');
    await waitFor(() => expect(result.current).toBe('available'));
    // A new list with the same messages is no reason to ask again.
    rerender({ open: true, ids: ['m1', 'm2'] });
    expect(statusCalls()).toEqual([
      { cmd: 'get_live_message_status', args: { request: { queue_url: SOURCE.url, message_ids: ['m1', 'm2'] } } },
    ]);

    rerender({ open: false, ids: ['m1', 'm2'] });
    expect(result.current).toBe('unavailable');
    rerender({ open: true, ids: ['m1', 'm2'] });
    expect(result.current).toBe('checking');
    await waitFor(() => expect(result.current).toBe('unavailable'));
    expect(statusCalls()).toHaveLength(2);
  });

  it('drops an answer that arrives after the dialog closed', async () => {
    let answerLate!: () => void;
    const late = new Promise<void>((resolve) => (answerLate = resolve));
    bridge.script('get_live_message_status', [{ ...held(['m1']), until: late }, held(['m1'], false)]);
    const { result, rerender } = renderHook(({ open }) => useDeleteOriginalAvailability(open, SOURCE.url, ['m1']), {
      initialProps: { open: true },
    });
    expect(result.current).toBe('checking');
    rerender({ open: false });
    expect(result.current).toBe('unavailable');

    // The first check answers "available" only now, after the closing; a macrotask lets it land.
    answerLate();
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(result.current).toBe('unavailable');

    // Opening again checks again: the late answer must not stand in for the new check.
    rerender({ open: true });
    expect(result.current).toBe('checking');
    await waitFor(() => expect(result.current).toBe('unavailable'));
    expect(statusCalls()).toHaveLength(2);
  });

  it('is "unavailable" after a failed check, which is logged', async () => {
    bridge.script('get_live_message_status', { err: { Database: { message: 'locked' } } });
    const { result } = renderHook(() => useDeleteOriginalAvailability(true, SOURCE.url, ['m1']));
    await waitFor(() => expect(result.current).toBe('unavailable'));
    expect(console.error).toHaveBeenCalledWith('Failed to check live receipt status:', { Database: { message: 'locked' } });
  });
});

describe('delete originals', () => {
  /** The dialog with a given availability, which the test moves on by itself. */
  function renderGate(props: Partial<SendMessageDialogProps>) {
    const all: SendMessageDialogProps = {
      isOpen: true,
      onOpenChange: () => undefined,
      mode: 'send',
      messageCount: 1,
      sourceQueue: SOURCE,
      availableQueues: QUEUES,
      sourceQueueUrls: [],
      deleteOriginalAvailability: 'checking',
      onSubmit: async () => true,
      ...props,
    };
    const view = render(<SendMessageDialog {...all} />);
    return (availability: DeleteOriginalAvailability) =>
      view.rerender(<SendMessageDialog {...all} deleteOriginalAvailability={availability} />);
  }

  it('is enabled only while every message is held, and then tells when originals go', () => {
    const setAvailability = renderGate({ messageCount: 3 });
    expect(screen.getByText('3 messages from orders')).toBeTruthy();
    expect(screen.getByText('Checking whether the selected messages can still be deleted…')).toBeTruthy();
    expect(deleteBox().hasAttribute('disabled')).toBe(true);

    setAvailability('available');
    expect(deleteBox().hasAttribute('disabled')).toBe(false);
    expect(screen.queryByText(/^Checking whether/)).toBeNull();
    expect(screen.queryByText(HELD_TEXT)).toBeNull();
    expect(primary().textContent).toBe('Stage Send');

    fireEvent.click(deleteBox());
    expect(screen.getByText(HELD_TEXT)).toBeTruthy();
    expect(primary().textContent).toBe('Stage Send & Delete');
  });

  it('asks for a fetch while the messages are not held, in the singular for one message', () => {
    renderGate({ deleteOriginalAvailability: 'unavailable' });
    expect(screen.getByText('1 message from orders')).toBeTruthy();
    expect(screen.getByText('Fetch the selected message again before staging Send & Delete.')).toBeTruthy();
    expect(deleteBox().hasAttribute('disabled')).toBe(true);
    expect(screen.queryByText(HELD_TEXT)).toBeNull();
  });

  it.each([
    ['stays checked when the check answers held', 'available', 'true'],
    ['unchecks itself when it answers not held', 'unavailable', 'false'],
  ] as const)('a staged edit that deleted its original opens checked and %s', (_case, answer, checked) => {
    const setAvailability = renderGate({
      mode: 'edit_send',
      editMessage: message('m1'),
      stagedEdit: stagedEdit('m1', { queue_id: SOURCE.id, delete_original: true }),
    });
    expect(deleteBox().getAttribute('aria-checked')).toBe('true');
    expect(deleteBox().hasAttribute('disabled')).toBe(true);
    setAvailability(answer);
    expect(deleteBox().getAttribute('aria-checked')).toBe(checked);
    expect(primary().textContent).toBe(checked === 'true' ? 'Stage Send & Delete' : 'Stage Send');
  });

  // The dialog's module loads on its first opening, so the check may have answered before the
  // dialog mounts: the box follows the availability it finds, and only a held message's delete is staged.
  it.each([
    ['checking', true, 'Stage Send', false],
    ['unavailable', false, 'Stage Send', false],
    ['available', true, 'Stage Send & Delete', true],
  ] as const)(
    'a staged edit that deleted its original, mounted while the availability is "%s": box checked %s, "%s", delete staged %s',
    async (availability, checked, label, deleteOriginal) => {
      const onSubmit = vi.fn(async () => true);
      renderGate({
        mode: 'edit_send',
        deleteOriginalAvailability: availability,
        editMessage: message('m1'),
        stagedEdit: stagedEdit('m1', { queue_id: SOURCE.id, delete_original: true }),
        onSubmit,
      });
      expect(deleteBox().getAttribute('aria-checked')).toBe(String(checked));
      expect(primary().textContent).toBe(label);
      fireEvent.click(primary());
      await waitFor(() => expect(onSubmit).toHaveBeenCalledTimes(1));
      expect(onSubmit).toHaveBeenCalledWith(expect.objectContaining({ deleteOriginal }));
    },
  );

  it('keeps the box unchecked and sends no delete when the messages are no longer held', async () => {
    bridge.script('get_live_message_status', held(['m1'], false));
    await openDialog();
    await screen.findByText('Fetch the selected message again before staging Send & Delete.');
    fireEvent.click(deleteBox());
    expect(deleteBox().getAttribute('aria-checked')).toBe('false');
    fireEvent.click(primary());
    await waitFor(() => expect(upserts()).toHaveLength(1));
    expect(upserts()[0]!.args).toMatchObject({ request: { actions: [{ delete_original: false }] } });
  });
});

describe('staging', () => {
  it('stages a send of every message to the first destination and closes', async () => {
    bridge.script('get_live_message_status', held(['m1', 'm2']));
    await openDialog({ messageIds: ['m1', 'm2'] });
    expect(screen.getByRole('combobox', { name: 'Destination queue' }).textContent).toContain('archive');

    fireEvent.click(primary());
    await waitFor(() => expect(screen.getByTestId('open').textContent).toBe('false'));
    expect(upserts()).toEqual([
      {
        cmd: 'upsert_staged_actions',
        args: {
          request: {
            actions: ['m1', 'm2'].map((id) => ({
              ...source(id),
              action_type: 'send',
              ...target('archive'),
              delete_original: false,
            })),
          },
        },
      },
    ]);
  });

  it('stages a send & delete to the chosen destination, source queues of a dead-letter queue first', async () => {
    bridge.script('get_live_message_status', held(['m1']));
    await openDialog({ sourceQueueUrls: [queue('billing').url] });
    expect(screen.getByRole('combobox', { name: 'Destination queue' }).textContent).toContain('billing — Source queue');
    fireEvent.keyDown(screen.getByRole('combobox', { name: 'Destination queue' }), { key: 'Enter' });
    expect(screen.getAllByRole('option').map((option) => option.textContent)).toEqual([
      'billing — Source queue',
      'archive',
      'orders',
    ]);
    fireEvent.click(screen.getByRole('option', { name: 'orders' }));
    await waitFor(() => expect(deleteBox().hasAttribute('disabled')).toBe(false));
    fireEvent.click(deleteBox());

    fireEvent.click(primary('Stage Send & Delete'));
    await waitFor(() => expect(upserts()).toHaveLength(1));
    expect(upserts()[0]!.args).toEqual({
      request: { actions: [{ ...source('m1'), action_type: 'send', ...target('orders'), delete_original: true }] },
    });
  });

  it('stages exactly one edit & send with the edited body and attributes', async () => {
    bridge.script('get_live_message_status', held(['m1']));
    await openDialog({
      mode: 'edit_send',
      editMessage: message('m1', {
        body: '{"order":1}',
        message_attributes: {
          tenant: { data_type: 'String', string_value: 'acme' },
          blob: { data_type: 'Binary', binary_value_base64: 'AAEC' },
          stale: { data_type: 'String', string_value: 'x' },
        },
      }),
    });
    expect(screen.getByRole('heading', { name: 'Stage Edit & Send' })).toBeTruthy();
    expect(screen.queryByText('Prefilled from your staged edit. Staging again replaces it.')).toBeNull();
    expect(bodyEditor().state.doc.toString()).toBe('{"order":1}');

    replaceBody('{"order":2}');
    fireEvent.change(screen.getByRole('textbox', { name: 'Attribute value 1' }), { target: { value: 'globex' } });
    fireEvent.click(screen.getAllByRole('button', { name: 'Remove attribute' })[2]!);
    fireEvent.click(screen.getByRole('button', { name: 'Add attribute' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Attribute key 3' }), { target: { value: ' region ' } });
    fireEvent.change(screen.getByRole('textbox', { name: 'Attribute value 3' }), { target: { value: 'eu-west-1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add attribute' })); // left blank: not sent
    chooseDestination('billing');

    fireEvent.click(primary());
    await waitFor(() => expect(upserts()).toHaveLength(1));
    expect(upserts()[0]!.args).toEqual({
      request: {
        actions: [
          {
            ...source('m1'),
            action_type: 'edit_send',
            ...target('billing'),
            delete_original: false,
            edited_body: '{"order":2}',
            edited_attributes: {
              tenant: { data_type: 'String', string_value: 'globex' },
              blob: { data_type: 'Binary', binary_value_base64: 'AAEC' },
              region: { data_type: 'String', string_value: 'eu-west-1' },
            },
          },
        ],
      },
    });
  });

  it('stages a body holding a letter with 70,000 marks exactly as it is, after moves over it', async () => {
    const body = `"T01 start a${'\u0301'.repeat(70_000)} end"`;
    bridge.script('get_live_message_status', held(['m1']));
    await openDialog({ mode: 'edit_send', editMessage: message('m1', { body }) });
    const view = bodyEditor();
    const press = (key: string, ctrlKey = false) =>
      act(() => {
        view.contentDOM.dispatchEvent(new KeyboardEvent('keydown', { key, ctrlKey, bubbles: true, cancelable: true }));
      });
    press('End', true);
    for (let step = 0; step < 7; step += 1) press('ArrowLeft');
    expect(view.state.selection.main.head).toBe(68_608);
    chooseDestination('billing');

    fireEvent.click(primary());
    await waitFor(() => expect(upserts()).toHaveLength(1));
    const [action] = (upserts()[0]!.args as { request: { actions: { edited_body: string }[] } }).request.actions;
    expect(action!.edited_body === body, 'the staged body is the message body').toBe(true);
  });

  it('edits an attribute holding a letter with 60,000 marks by bounded steps and stages it exactly', async () => {
    const long = `A19v a${'\u0301'.repeat(60_000)}`;
    const attributes = {
      [`Note${'\u0301'.repeat(2_000)}`]: { data_type: 'String', string_value: long },
      tenant: { data_type: 'String', string_value: 'acme' },
    };
    bridge.script('get_live_message_status', held(['m1']));
    await openDialog({ mode: 'edit_send', editMessage: message('m1', { message_attributes: attributes }) });
    // [field, its text]: the long name and value are stepped through by the body's bounded characters.
    const fields: [string, string][] = [
      ['Attribute value 1', long],
      ['Attribute key 1', Object.keys(attributes)[0]!],
    ];
    for (const [name, text] of fields) {
      const view = EditorView.findFromDOM(screen.getByRole('textbox', { name }));
      expect(view, `${name} is the bounded editor`).not.toBeNull();
      const press = (key: string) => {
        const started = performance.now();
        act(() => {
          view!.contentDOM.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
        });
        return performance.now() - started;
      };
      expect(press('End'), `${name}: End answers within 1 s`).toBeLessThan(1_000);
      expect(view!.state.selection.main.head).toBe(text.length);
      expect(press('ArrowLeft'), `${name}: Left answers within 1 s`).toBeLessThan(1_000);
      // One Left passes one piece of the long letter, not the whole letter.
      expect(view!.state.selection.main.head).toBe(previousCharacterBreak(text, text.length));
      expect(view!.state.selection.main.head).toBeGreaterThan(text.length - 1_100);
      const drawn = [...view!.contentDOM.querySelectorAll('.ombrel-long-cluster')];
      expect(drawn.map((cluster) => cluster.textContent!.length), `${name}: the long letter is drawn in pieces`).toHaveLength(1);
      const pieces = document.createTreeWalker(drawn[0]!, NodeFilter.SHOW_TEXT);
      let longest = 0;
      for (let piece = pieces.nextNode(); piece; piece = pieces.nextNode()) longest = Math.max(longest, (piece as Text).data.length);
      expect(longest).toBeLessThanOrEqual(1_024);
    }
    // An ordinary value stays a plain field.
    expect((screen.getByRole('textbox', { name: 'Attribute value 2' }) as HTMLElement).tagName).toBe('INPUT');
    chooseDestination('billing');

    fireEvent.click(primary());
    await waitFor(() => expect(upserts()).toHaveLength(1));
    const [action] = (upserts()[0]!.args as { request: { actions: { edited_attributes: unknown }[] } }).request.actions;
    expect(JSON.stringify(action!.edited_attributes) === JSON.stringify(attributes), 'the staged attributes are the message’s').toBe(true);
  });

  // A long character that comes into an ordinary field (pasted, dropped, typed) moves the field into
  // the bounded editor before the input holds it, keeping the focus, the caret and the exact text.
  const LONG = `a${'\u0301'.repeat(5_000)}`;
  const paste = (input: HTMLElement) => fireEvent.paste(input, { clipboardData: { getData: () => LONG } });
  const drop = (input: HTMLElement) => fireEvent.drop(input, { dataTransfer: { getData: () => LONG } });
  const type = (input: HTMLElement) => fireEvent.change(input, { target: { value: `acme${LONG}` } });
  it.each([
    ['pasted into a value', 'Attribute value 1', paste, `acme${LONG}`, 4 + LONG.length],
    ['pasted into a name', 'Attribute key 1', paste, `tenant${LONG}`, 6 + LONG.length],
    ['dropped into a value', 'Attribute value 1', drop, `acme${LONG}`, 4 + LONG.length],
    ['typed into a value', 'Attribute value 1', type, `acme${LONG}`, 4 + LONG.length],
  ] as const)('moves a field into the bounded editor when a long character is %s', async (_how, name, put, text, caret) => {
    bridge.script('get_live_message_status', held(['m1']));
    const attributes = { tenant: { data_type: 'String', string_value: 'acme' } };
    await openDialog({ mode: 'edit_send', editMessage: message('m1', { message_attributes: attributes }) });
    const input = screen.getByRole('textbox', { name }) as HTMLInputElement;
    expect(input.tagName).toBe('INPUT');
    input.focus();
    input.setSelectionRange(input.value.length, input.value.length);
    act(() => {
      put(input);
    });
    const view = EditorView.findFromDOM(screen.getByRole('textbox', { name }));
    expect(view, `${name} is the bounded editor`).not.toBeNull();
    expect(view!.state.doc.toString() === text, 'the editor holds the text exactly').toBe(true);
    expect(view!.state.selection.main.head).toBe(caret);
    expect(document.activeElement).toBe(view!.contentDOM);
    chooseDestination('billing');

    fireEvent.click(primary());
    await waitFor(() => expect(upserts()).toHaveLength(1));
    const [action] = (upserts()[0]!.args as { request: { actions: { edited_attributes: Record<string, { string_value: string }> }[] } }).request.actions;
    const staged = name.includes('key') ? Object.keys(action!.edited_attributes)[0] : action!.edited_attributes.tenant!.string_value;
    expect(staged === text, 'the staged attribute holds the text exactly').toBe(true);
  });

  it('blocks an edit & send whose body does not parse, showing the parser’s message', async () => {
    bridge.script('get_live_message_status', held(['m1']));
    await openDialog({ mode: 'edit_send', editMessage: message('m1') });
    expect(primary().disabled).toBe(false);

    replaceBody('');
    expect(screen.getByText(/Unexpected end of JSON input/)).toBeTruthy();
    expect(primary().disabled).toBe(true);

    replaceBody('"a string body"');
    expect(screen.queryByText(/Unexpected end of JSON input/)).toBeNull();
    expect(primary().disabled).toBe(false);
  });

  it('cannot stage while the staged edit’s destination is gone, until one is chosen', async () => {
    bridge.script('get_live_message_status', held(['m1']));
    await openDialog({
      mode: 'edit_send',
      editMessage: message('m1'),
      stagedEdit: stagedEdit('m1', { queue_id: SOURCE.id, target_queue_id: 'id-deleted', edited_body: '{"v":9}' }),
    });
    expect(screen.getByText('Prefilled from your staged edit. Staging again replaces it.')).toBeTruthy();
    expect(bodyEditor().state.doc.toString()).toBe('{"v":9}');
    expect(screen.getByRole('combobox', { name: 'Destination queue' }).textContent).not.toMatch(/orders|billing|archive/);
    expect(primary().disabled).toBe(true);

    fireEvent.click(primary());
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(upserts()).toEqual([]);

    chooseDestination('billing');
    fireEvent.click(primary());
    await waitFor(() => expect(upserts()).toHaveLength(1));
  });

  it('shows a refusal, keeps the dialog open with its input and lets the user try again', async () => {
    bridge.script('get_live_message_status', held(['m1']));
    bridge.script('upsert_staged_actions', [
      { err: { Configuration: { message: 'SQS messages support at most 10 message attributes' } }, delayMs: 20 },
      { ok: [] },
    ]);
    await openDialog({ mode: 'edit_send', editMessage: message('m1') });
    replaceBody('{"kept":true}');

    fireEvent.click(primary());
    await waitFor(() => expect(primary().getAttribute('aria-busy')).toBe('true'));
    expect(await screen.findByText('Failed to stage send actions')).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('Failed to stage send actions:', {
      Configuration: { message: 'SQS messages support at most 10 message attributes' },
    });
    expect(screen.getByTestId('open').textContent).toBe('true');
    expect(bodyEditor().state.doc.toString()).toBe('{"kept":true}');
    expect(primary().disabled).toBe(false);

    fireEvent.click(primary());
    await waitFor(() => expect(screen.getByTestId('open').textContent).toBe('false'));
    expect(upserts()).toHaveLength(2);
  });

  it('stages nothing when cancelled', async () => {
    bridge.script('get_live_message_status', held(['m1']));
    await openDialog();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByTestId('open').textContent).toBe('false');
    expect(upserts()).toEqual([]);
  });
});
