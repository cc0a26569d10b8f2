import { act, cleanup, fireEvent, renderHook, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, installMockBridge, type MockBridge } from '../../bridge/mock';
import type { AwsConfig } from '../../bridge/records';
import { ReleaseConfirmationProvider } from '../held-messages';
import { credentialsRefusal, localstack, queue } from '../../test/connectionFixtures';
import { useConnection } from './useConnection';
import { formatDateTime } from '../../lib/format';

const identity = { account_id: '000000000000', arn: 'arn:aws:iam::000000000000:root', user_id: 'AKIA' };
const notHeld = { required: false, held_message_count: 0, held_queue_count: 0, staged_action_count: 0 };

let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge({
    responses: {
      get_current_aws_config: { ok: localstack },
      test_aws_connection: { ok: true },
      get_aws_identity: { ok: identity },
      list_queues: { ok: [queue('orders')] },
      get_release_confirmation: { ok: notHeld },
      release_held_messages: { ok: null },
    },
  });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

const argsOf = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
// The core commands of the connection (the release provider's read of the held status aside).
const coreCommands = () => bridge.commandNames().filter((cmd) => !cmd.startsWith('plugin:') && cmd !== 'get_release_status');
/** The connection state inside the release provider, as the page has it. */
const renderConnection = () => renderHook(() => useConnection(), { wrapper: ReleaseConfirmationProvider });

describe('connecting with the saved choice', () => {
  it('tests, reads the identity and lists the region’s queues', async () => {
    const { result } = renderConnection();
    await waitFor(() => expect(result.current.availableQueues).toHaveLength(1));
    expect(result.current).toMatchObject({
      currentAwsConfig: localstack,
      currentRegion: 'us-east-1',
      isConnected: true,
      connectionError: null,
      awsIdentity: identity,
      isAutoConnecting: false,
      isLoadingQueues: false,
      queueListError: null,
    });
    expect(coreCommands()).toEqual(['get_current_aws_config', 'test_aws_connection', 'get_aws_identity', 'list_queues']);
    expect(argsOf('list_queues')).toEqual([{ request: { region: 'us-east-1' } }]);
  });

  it('stays on the start screen with the fixed text when the test is refused', async () => {
    bridge.script('test_aws_connection', { err: credentialsRefusal('sqs:ListQueues') });
    const { result } = renderConnection();
    await waitFor(() => expect(result.current.connectionError).toBe('Failed to connect to AWS'));
    expect(result.current.isConnected).toBe(false);
    expect(result.current.isAutoConnecting).toBe(false);
    expect(coreCommands()).not.toContain('get_aws_identity');
  });

  it('goes on without an identity that fails for another reason, and names a failed listing', async () => {
    bridge.script('get_aws_identity', { err: { AwsCall: { ...credentialsRefusal('sts:GetCallerIdentity').AwsCall, kind: 'access_denied' } } });
    bridge.script('list_queues', { err: { Network: { message: 'connection reset' } } });
    const { result } = renderConnection();
    await waitFor(() => expect(result.current.queueListError).toBe('Unable to list queues for this region.'));
    expect(result.current.isConnected).toBe(true);
    expect(result.current.awsIdentity).toBeNull();
    expect(result.current.isLoadingQueues).toBe(false);
  });

  it.each([
    ['the identity', 'get_aws_identity', 'sts:GetCallerIdentity'],
    ['the queue listing', 'list_queues', 'sqs:ListQueues'],
  ])('returns to the start screen with the failure’s message when %s meets a credentials failure', async (_, cmd, operation) => {
    bridge.script(cmd, { err: credentialsRefusal(operation) });
    const { result } = renderConnection();
    await waitFor(() => expect(result.current.connectionError).toBe('The security token included in the request is expired'));
    expect(result.current).toMatchObject({
      isConnected: false,
      awsIdentity: null,
      availableQueues: [],
      isLoadingQueues: false,
      isAutoConnecting: false,
      currentAwsConfig: localstack,
    });
    if (cmd === 'get_aws_identity') expect(coreCommands()).not.toContain('list_queues');
  });

  it('credentialsExpired answers false and changes nothing for any other failure', async () => {
    const { result } = renderConnection();
    await waitFor(() => expect(result.current.isConnected).toBe(true));
    let handled = true;
    act(() => {
      handled = result.current.credentialsExpired({ AwsCall: { ...credentialsRefusal('sqs:ReceiveMessage').AwsCall, kind: 'throttled' } });
    });
    expect(handled).toBe(false);
    expect(result.current.isConnected).toBe(true);
  });
});

describe('stale attempts', () => {
  it('drops the results of an attempt that was cancelled', async () => {
    const answer = heldAnswer();
    bridge.script('test_aws_connection', { ok: true, until: answer.until });
    const { result } = renderConnection();
    await waitFor(() => expect(result.current.isAutoConnecting).toBe(true), { interval: 5 });
    act(() => result.current.cancelAutoConnect());
    answer.release();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(result.current.isConnected).toBe(false);
    expect(result.current.isAutoConnecting).toBe(false);
    expect(coreCommands()).not.toContain('get_aws_identity');
  });

  it('lets only the latest attempt apply when the region changes while one is under way', async () => {
    const first = heldAnswer();
    bridge.script('test_aws_connection', [{ ok: true, until: first.until }, { ok: true }]);
    bridge.script('list_queues', { ok: [queue('eu-orders', 'eu-west-1')] });
    const { result } = renderConnection();
    await waitFor(() => expect(argsOf('test_aws_connection')).toHaveLength(1));
    await act(() => result.current.setCurrentRegion('eu-west-1'));
    await waitFor(() => expect(result.current.availableQueues.map((q) => q.name)).toEqual(['eu-orders']));
    // The first attempt answers last, and changes nothing.
    first.release();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(argsOf('test_aws_connection')).toEqual([{ region: 'us-east-1' }, { region: 'eu-west-1' }]);
    expect(argsOf('list_queues')).toEqual([{ request: { region: 'eu-west-1' } }]);
    expect(argsOf('get_aws_identity')).toHaveLength(1);
    expect(result.current.isAutoConnecting).toBe(false);
  });
});

describe('switching the region', () => {
  async function connected() {
    const hook = renderConnection();
    await waitFor(() => expect(hook.result.current.availableQueues).toHaveLength(1));
    await waitFor(() => expect(bridge.commandNames()).toContain('get_release_status'));
    bridge.calls.length = 0;
    return hook;
  }

  it('does nothing for the current region', async () => {
    const { result } = await connected();
    await act(() => result.current.setCurrentRegion('us-east-1'));
    expect(bridge.calls).toEqual([]);
  });

  it('releases the held messages first, also when nothing is held, and keeps the workspace while it reconnects', async () => {
    const { result } = await connected();
    bridge.script('test_aws_connection', { ok: true, delayMs: 30 });
    await act(() => result.current.setCurrentRegion('ap-northeast-1'));
    expect(coreCommands().slice(0, 3)).toEqual(['get_release_confirmation', 'release_held_messages', 'test_aws_connection']);
    expect(argsOf('get_release_confirmation')).toEqual([{ request: { kind: 'switch_identity' } }]);
    expect(result.current).toMatchObject({ currentRegion: 'ap-northeast-1', isConnected: true, availableQueues: [], isLoadingQueues: true });
    await waitFor(() => expect(result.current.isLoadingQueues).toBe(false));
  });

  it.each([
    ['the command failed in the core', { Internal: { message: 'busy' } }, 'busy'],
    ['the shell refused the command', 'Command release_held_messages is not supported by this shell', 'Command release_held_messages is not supported by this shell'],
  ])('keeps the region and says so, with the reason in the details, when the release could not run (%s)', async (_case, refusal, detail) => {
    bridge.script('release_held_messages', { err: refusal });
    const { result } = await connected();
    await act(() => result.current.setCurrentRegion('eu-west-1'));
    expect(result.current.currentRegion).toBe('us-east-1');
    expect(result.current.queueListError).toBe('Unable to release held messages.');
    expect(result.current.availableQueues).toHaveLength(1);
    expect(console.error).toHaveBeenCalledWith('Failed to release held messages before changing region:', refusal);
    expect(result.current.queueListErrorDetail).toBe(detail);
    expect(result.current.heldNotice).toBeNull();
  });

  const stayHidden = '3 of 20 held messages could not be returned to their queues; they stay hidden until their visibility timeout ends';
  const answered =
    'sqs:ChangeMessageVisibility failed for http://127.0.0.1:4566/000000000000/orders: ServiceUnavailable: down for now; refused: \\u001b[31m';
  it.each([
    [
      'how many and until when',
      `${stayHidden}, at the latest 2030-01-02T03:04:05Z`,
      `3 messages could not be returned to their queues and stay hidden from other consumers until ${formatDateTime('2030-01-02T03:04:05Z')}.`,
      null,
    ],
    [
      'how many, until when and what the endpoint answered',
      `${stayHidden}, at the latest 2030-01-02T03:04:05Z. The endpoint answered: ${answered}`,
      `3 messages could not be returned to their queues and stay hidden from other consumers until ${formatDateTime('2030-01-02T03:04:05Z')}.`,
      answered,
    ],
    [
      'how many and what the endpoint answered, when the core knows no deadline',
      `${stayHidden}. The endpoint answered: AccessDenied: not allowed`,
      '3 messages could not be returned to their queues and stay hidden from other consumers until their visibility timeout ends.',
      'AccessDenied: not allowed',
    ],
    [
      'how many, when the core knows no deadline',
      stayHidden,
      '3 messages could not be returned to their queues and stay hidden from other consumers until their visibility timeout ends.',
      null,
    ],
    [
      'that some stay hidden, whatever the core’s words',
      'messages left hidden',
      'Some messages could not be returned to their queues and stay hidden from other consumers until their visibility timeout ends.',
      null,
    ],
  ])('switches, and says %s, when the release ran but could not return every message', async (_case, message, description, details) => {
    bridge.script('release_held_messages', { err: { AwsSdk: { message } } });
    const { result } = await connected();
    await act(() => result.current.setCurrentRegion('eu-west-1'));
    expect(result.current.currentRegion).toBe('eu-west-1');
    expect(result.current.queueListError).toBeNull();
    expect(result.current.heldNotice).toEqual({ description, details });
    await waitFor(() => expect(result.current.isLoadingQueues).toBe(false));
    act(() => result.current.dismissHeldNotice());
    expect(result.current.heldNotice).toBeNull();
  });

  it('changes nothing when the user declines the release', async () => {
    bridge.script('get_release_confirmation', { ok: { ...notHeld, required: true, held_message_count: 3, held_queue_count: 1 } });
    const { result } = await connected();
    let switched!: Promise<void>;
    act(() => {
      switched = result.current.setCurrentRegion('eu-west-1');
    });
    const question = await screen.findByRole('dialog', { name: 'Release messages before switching' });
    expect(question.textContent).toContain(
      'Ombrel is holding 3 messages across 1 queue. Switching releases them with the current AWS identity first.',
    );
    expect(within(question).getByRole('button', { name: 'Release and switch' })).toBeTruthy();
    fireEvent.click(within(question).getByRole('button', { name: 'Cancel' }));
    await act(() => switched);
    expect(result.current.currentRegion).toBe('us-east-1');
    expect(coreCommands()).toEqual(['get_release_confirmation']);
  });

  it('falls back to the start screen when the new region’s test fails', async () => {
    const { result } = await connected();
    bridge.script('test_aws_connection', { err: 'region unreachable' });
    await act(() => result.current.setCurrentRegion('eu-west-1'));
    await waitFor(() => expect(result.current.isConnected).toBe(false));
    expect(result.current.connectionError).toBe('Failed to connect to AWS');
  });
});

describe('a saved new connection', () => {
  it('reads the new choice and connects with it in its region', async () => {
    const { result } = renderConnection();
    await waitFor(() => expect(result.current.isConnected).toBe(true));
    const profile: AwsConfig = { target: 'aws', credential_type: { Profile: 'dev' }, region: 'eu-central-1' };
    bridge.script('get_current_aws_config', { ok: profile });
    bridge.script('test_aws_connection', { ok: true, delayMs: 30 });
    act(() => void result.current.credentialsUpdated());
    expect(result.current).toMatchObject({ isConnected: false, isAutoConnecting: true, awsIdentity: null, availableQueues: [] });
    await waitFor(() => expect(result.current.isConnected).toBe(true));
    await waitFor(() => expect(result.current.isAutoConnecting).toBe(false));
    expect(result.current.currentAwsConfig).toEqual(profile);
    expect(argsOf('test_aws_connection').at(-1)).toEqual({ region: 'eu-central-1' });
  });

  it('clears the connecting state when no choice comes back', async () => {
    const { result } = renderConnection();
    await waitFor(() => expect(result.current.isConnected).toBe(true));
    bridge.script('get_current_aws_config', { err: { Database: { message: 'locked' } } });
    await act(() => result.current.credentialsUpdated());
    expect(result.current.isAutoConnecting).toBe(false);
    expect(result.current.isConnected).toBe(false);
  });
});
