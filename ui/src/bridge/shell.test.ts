import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { requestConfirmation } from '../lib/confirm';
import { installMockBridge, type MockBridge } from './mock';
import { SHOW_WINDOW_FALLBACK_MS, showWindowWhenPainted } from './shell';

describe('showing the window', () => {
  let bridge: MockBridge;
  let frames: FrameRequestCallback[];

  beforeEach(() => {
    vi.useFakeTimers();
    frames = [];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => {
      frames.push(callback);
      return frames.length;
    });
    bridge = installMockBridge({});
  });

  afterEach(() => {
    bridge.uninstall();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  const runFrame = () => frames.splice(0).forEach((callback) => callback(0));

  it('shows and focuses the window after two painted frames, once', async () => {
    showWindowWhenPainted();
    runFrame();
    expect(bridge.calls).toHaveLength(0);
    runFrame();
    await vi.waitFor(() => expect(bridge.commandNames()).toEqual(['plugin:window|show', 'plugin:window|set_focus']));
    await vi.advanceTimersByTimeAsync(SHOW_WINDOW_FALLBACK_MS * 2);
    expect(bridge.calls).toHaveLength(2);
  });

  it('shows the window anyway when a hidden window runs no frames', async () => {
    showWindowWhenPainted();
    await vi.advanceTimersByTimeAsync(SHOW_WINDOW_FALLBACK_MS);
    expect(bridge.commandNames()).toEqual(['plugin:window|show', 'plugin:window|set_focus']);
    runFrame();
    runFrame();
    await vi.advanceTimersByTimeAsync(10);
    expect(bridge.calls).toHaveLength(2);
  });

  it('does not report a refused show', async () => {
    bridge.script('plugin:window|show', { err: 'Command plugin:window|show not allowed by ACL' });
    showWindowWhenPainted();
    await vi.advanceTimersByTimeAsync(SHOW_WINDOW_FALLBACK_MS);
    expect(bridge.commandNames()).toEqual(['plugin:window|show']);
  });

  it('does nothing outside the shell', async () => {
    bridge.uninstall();
    showWindowWhenPainted();
    await vi.advanceTimersByTimeAsync(SHOW_WINDOW_FALLBACK_MS * 2);
    expect(frames).toHaveLength(0);
  });
});

describe('requestConfirmation', () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('asks the native warning box with both labels and answers its choice', async () => {
    const bridge = installMockBridge({ responses: { 'plugin:dialog|message': [{ ok: true }, { ok: false }] } });
    const options = { title: 'Remove staged action', okLabel: 'Remove' };
    await expect(requestConfirmation('Remove it?', options)).resolves.toBe(true);
    await expect(requestConfirmation('Remove it?', options)).resolves.toBe(false);
    expect(bridge.calls[0]).toEqual({
      cmd: 'plugin:dialog|message',
      args: { message: 'Remove it?', kind: 'warning', title: 'Remove staged action', okLabel: 'Remove', cancelLabel: 'Cancel' },
    });
    bridge.uninstall();
  });

  it('falls back to the browser box when the native box fails', async () => {
    const bridge = installMockBridge({ responses: { 'plugin:dialog|message': { broken: 'gone' } } });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await expect(requestConfirmation('Remove it?', { okLabel: 'Remove', cancelLabel: 'Keep' })).resolves.toBe(true);
    expect(confirm).toHaveBeenCalledWith('Remove it?');
    expect(error.mock.calls[0]?.[0]).toBe('Failed to open native confirmation dialog:');
    bridge.uninstall();
  });

  it('uses the browser box outside the shell', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await expect(requestConfirmation('Remove it?', { okLabel: 'Remove' })).resolves.toBe(false);
    expect(confirm).toHaveBeenCalledWith('Remove it?');
  });
});
