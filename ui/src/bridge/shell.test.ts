import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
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
