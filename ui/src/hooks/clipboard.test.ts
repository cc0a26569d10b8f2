import { renderHook, act } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installMockBridge, type MockBridge } from '../bridge/mock';
import { useCopy } from './useCopy';
import { copyWholeTexts } from '../lib/clipboard';

let bridge: MockBridge;
let browserWrites: string[];

beforeEach(() => {
  bridge = installMockBridge({ responses: { 'plugin:clipboard|write_text': { ok: null } } });
  browserWrites = [];
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: async (text: string) => void browserWrites.push(text) },
  });
});

afterEach(() => bridge.uninstall());

const shellWrites = () => bridge.calls.filter((c) => c.cmd === 'plugin:clipboard|write_text').map((c) => c.args?.text);

const NUL_TEXT = 'N09 head\0tail \x01\x1b end';

/** A copy event as the browser sends it, its data already set by a view when `set` is given. */
function copyEvent(set?: string) {
  const data = new Map<string, string>();
  if (set !== undefined) data.set('text/plain', set);
  const event = new Event('copy', { bubbles: true, cancelable: true }) as ClipboardEvent;
  Object.defineProperty(event, 'clipboardData', {
    value: { getData: (kind: string) => data.get(kind) ?? '', clearData: () => data.clear(), setData: (kind: string, text: string) => data.set(kind, text) },
  });
  if (set !== undefined) event.preventDefault();
  return { event, data };
}

describe('copies of a text with a NUL', () => {
  it.each([
    ['a text with a NUL', NUL_TEXT, [NUL_TEXT], []],
    ['a text without one', 'plain \x01 text', [], ['plain \x01 text']],
  ])('the copy button writes %s through the right way', async (_name, text, byShell, byBrowser) => {
    const { result } = renderHook(() => useCopy());
    await act(() => result.current.copy('k', text));
    expect(shellWrites()).toEqual(byShell);
    expect(browserWrites).toEqual(byBrowser);
  });

  it.each([
    ['a view set a text with a NUL', NUL_TEXT, undefined, [NUL_TEXT], true],
    ['a view set a text without one', 'plain', undefined, [], false],
    ['the selection holds a NUL', undefined, NUL_TEXT, [NUL_TEXT], true],
    ['the selection holds none', undefined, 'plain', [], false],
  ])('a copy where %s goes to the shell only then', (_name, set, selected, byShell, stopped) => {
    const undo = copyWholeTexts(document);
    const pre = document.createElement('pre');
    document.body.append(pre);
    if (selected !== undefined) {
      pre.textContent = selected;
      window.getSelection()!.selectAllChildren(pre);
    }
    const { event, data } = copyEvent(set);
    pre.dispatchEvent(event);
    undo();
    pre.remove();
    expect(shellWrites()).toEqual(byShell);
    // The browser writes nothing when the shell does, and what the view set otherwise.
    expect(event.defaultPrevented).toBe(stopped || set !== undefined);
    expect(data.get('text/plain')).toBe(stopped ? undefined : set);
  });
});
