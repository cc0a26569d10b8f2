import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../../bridge/mock';
import { useHeldStatus } from './useHeldStatus';
import { requestReleaseConfirmation } from './useReleaseConfirmation';

let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge({});
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

const confirmation = (required: boolean) => ({
  ok: { required, held_message_count: 1200, held_queue_count: 1, staged_action_count: 0 },
});

describe('release confirmation', () => {
  it.each([
    ['nothing is held', [confirmation(false)], undefined, 'not_needed', 0],
    ['the check fails', [{ err: { Database: { message: 'locked' } } }], undefined, 'not_needed', 0],
    ['the user confirms', [confirmation(true)], true, 'confirmed', 1],
    ['the user declines', [confirmation(true)], false, 'declined', 1],
  ] as const)('answers when %s', async (_, steps, choice, answer, asked) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.script('get_release_confirmation', [...steps]);
    if (choice !== undefined) bridge.script('plugin:dialog|message', { ok: choice });
    await expect(requestReleaseConfirmation({ kind: 'clear_queue_cache', queue_id: 'q1' })).resolves.toBe(answer);
    expect(bridge.calls.find((call) => call.cmd === 'get_release_confirmation')?.args).toEqual({
      request: { kind: 'clear_queue_cache', queue_id: 'q1' },
    });
    const questions = bridge.calls.filter((call) => call.cmd === 'plugin:dialog|message');
    expect(questions).toHaveLength(asked);
    if (asked) {
      expect(questions[0]?.args).toMatchObject({
        title: 'Release messages and clear cache',
        message: `Ombrel is holding ${(1200).toLocaleString()} messages for this queue. Clearing releases them so other consumers can receive them immediately, and removes the local copy.`,
        okLabel: 'Release and clear',
        cancelLabel: 'Cancel',
      });
    }
  });
});

describe('held status', () => {
  it('reads the status once, then follows the changes', async () => {
    bridge.script('get_release_status', { ok: { held: { message_count: 3, queue_count: 1 }, progress: null } });
    const { result } = renderHook(() => useHeldStatus());
    await waitFor(() => expect(result.current).toEqual({ message_count: 3, queue_count: 1 }));
    const before = result.current;
    act(() => void bridge.emit('held-messages-changed', { message_count: 3, queue_count: 1 }));
    expect(result.current).toBe(before);
    act(() => void bridge.emit('held-messages-changed', { message_count: 0, queue_count: 0 }));
    expect(result.current).toEqual({ message_count: 0, queue_count: 0 });
    expect(bridge.commandNames().filter((cmd) => cmd === 'get_release_status')).toHaveLength(1);
  });

  it('stays at zero outside the shell', () => {
    bridge.uninstall();
    const { result } = renderHook(() => useHeldStatus());
    expect(result.current).toEqual({ message_count: 0, queue_count: 0 });
  });
});
