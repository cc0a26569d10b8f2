import { afterEach, describe, expect, it, vi } from 'vitest';
import { invokeCommand } from './commands';
import { listen } from './events';
import { installMockBridge } from './mock';
import { isInsideShell, OUTSIDE_SHELL_MESSAGE } from './transport';

function installHandler(reply: (text: string) => Promise<unknown>) {
  const postMessage = vi.fn(reply);
  window.webkit = { messageHandlers: { ombrel: { postMessage } } };
  return postMessage;
}

afterEach(() => {
  delete window.webkit;
});

describe('the bridge', () => {
  it('is outside the shell without the message handler, and refuses every command with an exception', async () => {
    expect(isInsideShell()).toBe(false);
    const refusal = await invokeCommand('get_policy_acceptance').catch((error: unknown) => error);
    expect(refusal).toBeInstanceOf(Error);
    expect((refusal as Error).message).toBe(OUTSIDE_SHELL_MESSAGE);
  });

  it('sends {cmd} or {cmd, args} as JSON text', async () => {
    const post = installHandler(async () => '{"ok":true}');
    expect(isInsideShell()).toBe(true);
    await invokeCommand('quit_app');
    await invokeCommand('leave_app', { intent: 'quit' });
    expect(post.mock.calls.map(([text]) => JSON.parse(text))).toEqual([
      { cmd: 'quit_app' },
      { cmd: 'leave_app', args: { intent: 'quit' } },
    ]);
  });

  it.each([
    ['a result', '{"ok":{"accepted":true}}', { resolves: { accepted: true } }],
    ['a null result', '{"ok":null}', { resolves: null }],
    ['an AppError refusal', '{"err":{"Database":{"message":"locked"}}}', { rejects: { Database: { message: 'locked' } } }],
    ['a string refusal', '{"err":"Command nope not found"}', { rejects: 'Command nope not found' }],
  ])('passes %s on unchanged', async (_name, reply, outcome) => {
    installHandler(async () => reply);
    const call = invokeCommand('x');
    if ('resolves' in outcome) await expect(call).resolves.toStrictEqual(outcome.resolves);
    else await expect(call).rejects.toStrictEqual(outcome.rejects);
  });

  it.each([
    ['a rejected reply', () => Promise.reject(new Error('handler gone'))],
    ['a reply that is not JSON', async () => 'oops'],
    ['a reply that is not text', async () => 42],
    ['an envelope without ok or err', async () => '{"value":1}'],
  ])('turns %s into an exception', async (_name, reply) => {
    installHandler(reply);
    await expect(invokeCommand('x')).rejects.toBeInstanceOf(Error);
  });
});

describe('events', () => {
  it('delivers the parsed payload to every listener of the name until it stops listening', async () => {
    const bridge = installMockBridge({});
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await listen('live-tail-update', first);
    const stopSecond = await listen('live-tail-update', second);
    expect(bridge.emit('live-tail-update', { queue_id: 'q1', new_message_count: 2 })).toBe(true);
    expect(first).toHaveBeenCalledWith({ queue_id: 'q1', new_message_count: 2 });
    expect(second).toHaveBeenCalledTimes(1);

    stopFirst();
    stopFirst();
    await vi.waitFor(() => expect(bridge.commandNames().filter((n) => n === 'plugin:event|unlisten')).toHaveLength(1));
    const unlisten = bridge.calls.find((c) => c.cmd === 'plugin:event|unlisten')!;
    expect(unlisten.args).toEqual({ event: 'live-tail-update', eventId: 1 });
    bridge.emit('live-tail-update', { queue_id: 'q2', new_message_count: 1 });
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(2);
    stopSecond();
    bridge.uninstall();
  });

  it('drops an event whose payload does not parse, and keeps delivering to others when one handler throws', async () => {
    const bridge = installMockBridge({});
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const throwing = vi.fn(() => {
      throw new Error('boom');
    });
    const good = vi.fn();
    const stops = [await listen('menu-command', throwing), await listen('menu-command', good)];
    window.__ombrelEvent?.('menu-command', '{not json');
    expect(throwing).not.toHaveBeenCalled();
    window.__ombrelEvent?.('menu-command', '"quit"');
    expect(good).toHaveBeenCalledWith('quit');
    expect(errors).toHaveBeenCalled();
    stops.forEach((stop) => stop());
    errors.mockRestore();
    bridge.uninstall();
  });

  it('rejects a subscription that the shell refuses', async () => {
    const bridge = installMockBridge({ responses: { 'plugin:event|listen': { err: 'Command plugin:event|listen not allowed by ACL' } } });
    await expect(listen('menu-command', () => undefined)).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    bridge.uninstall();
  });
});
