import { act, cleanup, fireEvent, render, renderHook } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../bridge/mock';
import { useEventSubscription } from './useEventSubscription';
import { focusIsInTextEntry, useKeyboardShortcuts, useMenuCommands } from './useMenuCommands';

let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge({});
});

afterEach(() => {
  // Unmount while the bridge is still there, so that subscriptions end as they would in the shell.
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

async function listening(name: string) {
  await vi.waitFor(() =>
    expect(bridge.calls.some((c) => c.cmd === 'plugin:event|listen' && c.args?.event === name)).toBe(true),
  );
  // The handler is registered once the shell's answer has arrived.
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

describe('event subscriptions', () => {
  it('stops at once a subscription that completes after its element went away, and delivers nothing', async () => {
    bridge.script('plugin:event|listen', { ok: 7, delayMs: 30 });
    const handler = vi.fn();
    const { unmount } = renderHook(() => useEventSubscription('live-tail-update', handler));
    unmount();
    await vi.waitFor(() => expect(bridge.commandNames()).toContain('plugin:event|unlisten'));
    window.__ombrelEvent?.('live-tail-update', '{"queue_id":"q1","new_message_count":1}');
    expect(handler).not.toHaveBeenCalled();
    expect(bridge.calls.find((c) => c.cmd === 'plugin:event|unlisten')?.args).toEqual({
      event: 'live-tail-update',
      eventId: 7,
    });
  });

  it('logs a failed subscription and goes on without it', async () => {
    bridge.script('plugin:event|listen', { err: 'Command plugin:event|listen not allowed by ACL' });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    renderHook(() => useEventSubscription('live-tail-update', () => undefined, 'Failed to listen for live tail updates:'));
    await vi.waitFor(() =>
      expect(error).toHaveBeenCalledWith('Failed to listen for live tail updates:', 'Command plugin:event|listen not allowed by ACL'),
    );
  });
});

describe('menu commands', () => {
  it('acts on the four workspace commands with the state of the moment and ignores the rest', async () => {
    const seen: string[] = [];
    function Host() {
      const [count, setCount] = useState(0);
      useMenuCommands({
        'open-settings': () => seen.push(`settings@${count}`),
        'focus-search': () => seen.push('search'),
        'refresh-messages': () => seen.push('refresh'),
        'clear-filters': () => seen.push('clear'),
      });
      return (
        <button type="button" onClick={() => setCount((c) => c + 1)}>
          bump
        </button>
      );
    }
    const view = render(<Host />);
    await listening('menu-command');
    act(() => {
      bridge.emit('menu-command', 'open-settings');
    });
    fireEvent.click(view.getByText('bump'));
    act(() => {
      for (const id of ['open-settings', 'focus-search', 'refresh-messages', 'clear-filters', 'quit', 'check-for-updates', 42]) {
        bridge.emit('menu-command', id);
      }
    });
    expect(seen).toEqual(['settings@0', 'settings@1', 'search', 'refresh', 'clear']);
  });

  it('logs a failed registration with its own text', async () => {
    bridge.script('plugin:event|listen', { err: 'refused' });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    renderHook(() => useMenuCommands({}));
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith('Failed to register menu command listener:', 'refused'));
  });
});

describe('keyboard shortcuts', () => {
  const press = (init: KeyboardEventInit, target: EventTarget = window) => {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event;
  };

  it('inside the shell leaves Ctrl+F and Ctrl+R to the native menu', () => {
    const handlers = { onFocusSearch: vi.fn(), onRefresh: vi.fn(), onEscape: vi.fn() };
    renderHook(() => useKeyboardShortcuts(handlers));
    expect(press({ key: 'f', ctrlKey: true }).defaultPrevented).toBe(false);
    expect(press({ key: 'r', metaKey: true }).defaultPrevented).toBe(false);
    expect(handlers.onFocusSearch).not.toHaveBeenCalled();
    expect(handlers.onRefresh).not.toHaveBeenCalled();
  });

  it('outside the shell handles Ctrl/Cmd+F and R itself, and Escape also from a text entry', () => {
    bridge.uninstall();
    const handlers = { onFocusSearch: vi.fn(), onRefresh: vi.fn(), onEscape: vi.fn() };
    renderHook(() => useKeyboardShortcuts(handlers));
    expect(press({ key: 'f', ctrlKey: true }).defaultPrevented).toBe(true);
    expect(press({ key: 'R', metaKey: true }).defaultPrevented).toBe(true);
    expect(press({ key: 'f' }).defaultPrevented).toBe(false);
    expect(handlers.onFocusSearch).toHaveBeenCalledTimes(1);
    expect(handlers.onRefresh).toHaveBeenCalledTimes(1);

    const input = document.createElement('input');
    document.body.append(input);
    input.focus();
    expect(focusIsInTextEntry()).toBe(true);
    press({ key: 'Escape' }, input);
    expect(handlers.onEscape).toHaveBeenCalledTimes(1);
    input.remove();
  });

  it.each([
    ['an input', () => document.createElement('input'), true],
    ['a text area', () => document.createElement('textarea'), true],
    [
      'an editable element',
      () => {
        const div = document.createElement('div');
        div.setAttribute('contenteditable', 'true');
        div.tabIndex = 0;
        return div;
      },
      true,
    ],
    ['a button', () => document.createElement('button'), false],
  ])('focus in %s counts as a text entry or not', (_name, make, expected) => {
    const element = make();
    document.body.append(element);
    element.focus();
    expect(focusIsInTextEntry()).toBe(expected);
    element.remove();
  });
});
