import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, installMockBridge, type MockBridge } from '../../bridge/mock';
import type { CleanupAction, HeldMessageStatus, ReleaseConfirmation } from '../../bridge/records';
import { ReleaseConfirmationProvider } from './ReleaseConfirmationProvider';
import { releasePercent, releaseProgressCaption, releaseQuestion, stagedActionsCaption } from './releaseText';
import { useHeldStatus } from './useHeldStatus';
import { useReleaseConfirmation, type ReleaseConfirmationApi } from './useReleaseConfirmation';

// The provider decides from isInsideShell whether it follows anything; `shell.outside` makes it see
// no shell while the mock bridge stays installed and records any call that still goes out.
const shell = vi.hoisted(() => ({ outside: false }));
vi.mock('../../bridge/transport', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../../bridge/transport')>();
  return { ...actual, isInsideShell: () => !shell.outside && actual.isInsideShell() };
});

let bridge: MockBridge;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  bridge = installMockBridge({
    responses: {
      get_release_status: { ok: { held: { message_count: 0, queue_count: 0 }, progress: null } },
      get_release_confirmation: { ok: confirmation(0) },
      leave_app: { ok: null },
    },
  });
});

afterEach(() => {
  cleanup();
  shell.outside = false;
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Lets the bridge's answers and the effects that follow them run. */
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

function confirmation(held: number, queues = 1, staged = 0): ReleaseConfirmation {
  return { required: held > 0, held_message_count: held, held_queue_count: queues, staged_action_count: staged };
}

const progress = (released: number, failed: number, total: number) => ({ released, failed, total });
const count = (cmd: string) => bridge.commandNames().filter((name) => name === cmd).length;
const leaveCalls = () => bridge.calls.filter((call) => call.cmd === 'leave_app').map((call) => call.args);
const dialog = () => screen.queryByRole('dialog');
const button = (name: string) => screen.getByRole('button', { name });

async function renderProvider() {
  const seen: { api?: ReleaseConfirmationApi; held?: HeldMessageStatus } = {};
  function Probe() {
    seen.api = useReleaseConfirmation();
    seen.held = useHeldStatus();
    return null;
  }
  render(
    <ReleaseConfirmationProvider>
      <Probe />
    </ReleaseConfirmationProvider>,
  );
  await settle();
  return { api: () => seen.api!, held: () => seen.held! };
}

/** Starts a request and leaves it waiting; `answer()` reads what it has answered so far. */
async function ask(api: ReleaseConfirmationApi, action: CleanupAction) {
  let answer: string | undefined;
  void api.request(action).then((value) => void (answer = value));
  await settle();
  return () => answer;
}

describe('release texts', () => {
  it.each([
    ['before any report', null, 10, 0],
    ['while under way', progress(2, 1, 10), 10, 30],
    ['when every message is released or refused', progress(8, 2, 10), 10, 100],
    ['when nothing is left to release', progress(0, 0, 0), 10, 100],
    ['when nothing was held', null, 0, 100],
  ])('shows the percentage %s', (_, report, held, percent) => {
    expect(releasePercent(report, held)).toBe(percent);
  });

  it.each([
    [null, 1200, `Released 0 of ${(1200).toLocaleString()} messages`],
    [progress(3, 0, 3), 3, 'Released 3 of 3 messages'],
    [progress(1, 0, 1), 1, 'Released 1 of 1 messages'],
    [progress(8, 2, 10), 10, 'Released 8 of 10 messages · 2 messages could not be released'],
    [progress(2, 1, 10), 10, 'Released 2 of 10 messages · 1 message could not be released'],
  ])('captions %o', (report, held, caption) => {
    expect(releaseProgressCaption(report, held)).toBe(caption);
  });

  it('names one message on one queue in the singular, and counts staged actions', () => {
    expect(releaseQuestion({ kind: 'close_app' }, confirmation(1, 1)).message).toBe(
      'Ombrel is holding 1 message across 1 queue. Quitting releases them so other consumers can receive them immediately.',
    );
    expect(stagedActionsCaption(3)).toBe(
      '3 staged actions will remain saved locally. Publishing them needs those messages fetched again.',
    );
    expect(stagedActionsCaption(1)).toMatch(/^1 staged action will/);
    expect(stagedActionsCaption(0)).toBeNull();
  });
});

describe('release confirmation dialog', () => {
  it.each([
    ['nothing is held', { ok: confirmation(0) }],
    ['the check fails', { err: { Database: { message: 'locked' } } }],
  ])('answers "not_needed" without a dialog when %s', async (_, step) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.script('get_release_confirmation', step);
    const { api } = await renderProvider();
    const answer = await ask(api(), { kind: 'clear_queue_cache', queue_id: 'q1' });
    expect(answer()).toBe('not_needed');
    expect(dialog()).toBeNull();
    expect(bridge.calls.find((call) => call.cmd === 'get_release_confirmation')?.args).toEqual({
      request: { kind: 'clear_queue_cache', queue_id: 'q1' },
    });
  });

  it.each([
    ['Cancel', () => fireEvent.click(button('Cancel'))],
    ['Escape', () => fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' })],
  ])('asks with the held counts, and %s declines and keeps everything', async (_, decline) => {
    bridge.script('get_release_confirmation', { ok: confirmation(1200, 2, 3) });
    const { api } = await renderProvider();
    const answer = await ask(api(), { kind: 'switch_identity' });

    const shown = screen.getByRole('dialog', { name: 'Release messages before switching' });
    expect(shown.textContent).toContain(
      `Ombrel is holding ${(1200).toLocaleString()} messages across 2 queues. Switching releases them with the current AWS identity first.`,
    );
    expect(shown.textContent).toContain('3 staged actions will remain saved locally.');
    expect(shown.textContent).toContain('Nothing is deleted from SQS.');
    expect(answer()).toBeUndefined();

    act(decline);
    await settle();
    expect(answer()).toBe('declined');
    expect(dialog()).toBeNull();
    expect(count('release_held_messages') + count('leave_app')).toBe(0);
  });

  it('a newer request answers the waiting one "declined" and takes its place', async () => {
    bridge.script('get_release_confirmation', { ok: confirmation(4) });
    const { api } = await renderProvider();
    const first = await ask(api(), { kind: 'switch_identity' });
    const second = await ask(api(), { kind: 'clear_queue_cache', queue_id: 'q1' });
    expect(first()).toBe('declined');
    expect(second()).toBeUndefined();
    expect(screen.getByRole('dialog', { name: 'Release messages and clear cache' })).toBeTruthy();
  });

  it('once confirmed, shows the release until a completing report closes it', async () => {
    bridge.script('get_release_confirmation', { ok: confirmation(10, 2) });
    const { api } = await renderProvider();
    const answer = await ask(api(), { kind: 'clear_queue_cache', queue_id: 'q1' });

    // Reports before the confirmation belong to no dialog.
    act(() => void bridge.emit('release-progress', progress(9, 0, 10)));
    expect(screen.getByRole('button', { name: 'Release and clear' })).toBeTruthy();

    fireEvent.click(button('Release and clear'));
    await settle();
    expect(answer()).toBe('confirmed');
    const bar = screen.getByRole('progressbar', { name: 'Message release progress' });
    expect(bar.getAttribute('aria-valuenow')).toBe('0');
    expect(screen.getByText('Released 0 of 10 messages')).toBeTruthy();
    expect(screen.queryByRole('button')).toBeNull();

    // In progress mode the dialog cannot be dismissed.
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(dialog()).not.toBeNull();

    act(() => void bridge.emit('release-progress', progress(2, 1, 10)));
    expect(bar.getAttribute('aria-valuenow')).toBe('30');
    expect(screen.getByText('Released 2 of 10 messages · 1 message could not be released')).toBeTruthy();

    act(() => void bridge.emit('release-progress', progress(8, 2, 10)));
    expect(dialog()).toBeNull();
  });

  it('a first report of 0 of 0 closes the dialog', async () => {
    bridge.script('get_release_confirmation', { ok: confirmation(5) });
    const { api } = await renderProvider();
    await ask(api(), { kind: 'switch_identity' });
    fireEvent.click(button('Release and switch'));
    await settle();
    act(() => void bridge.emit('release-progress', progress(0, 0, 0)));
    expect(dialog()).toBeNull();
  });

  it('a release command refused before any report closes the dialog, which can ask again', async () => {
    bridge.script('get_release_confirmation', { ok: confirmation(5) });
    const { api } = await renderProvider();

    // Without a dialog in progress mode, a reported refusal changes nothing.
    await ask(api(), { kind: 'switch_identity' });
    act(() => api().reportRefused());
    expect(screen.getByRole('button', { name: 'Release and switch' })).toBeTruthy();

    fireEvent.click(button('Release and switch'));
    await settle();
    expect(screen.getByRole('progressbar')).toBeTruthy();
    act(() => api().reportRefused());
    expect(dialog()).toBeNull();

    // A late report finds no dialog, and the next request asks afresh.
    act(() => void bridge.emit('release-progress', progress(1, 0, 5)));
    expect(dialog()).toBeNull();
    await ask(api(), { kind: 'switch_identity' });
    expect(screen.getByRole('button', { name: 'Release and switch' })).toBeTruthy();
  });
});

describe('quitting', () => {
  it.each([
    ['the quit menu command', () => bridge.emit('menu-command', 'quit')],
    ['the window close request', () => bridge.emit('close-requested', null)],
  ])('%s leaves at once when nothing is held', async (_, trigger) => {
    await renderProvider();
    act(() => void trigger());
    await settle();
    expect(bridge.calls.find((call) => call.cmd === 'get_release_confirmation')?.args).toEqual({
      request: { kind: 'close_app' },
    });
    expect(leaveCalls()).toEqual([{ intent: 'quit' }]);
  });

  it('asks once however often the window is closed, and leaves after the confirmation', async () => {
    bridge.script('get_release_confirmation', { ok: confirmation(3, 1) });
    await renderProvider();
    act(() => void bridge.emit('close-requested', null));
    await settle();
    act(() => void bridge.emit('close-requested', null));
    act(() => void bridge.emit('menu-command', 'quit'));
    await settle();
    expect(count('get_release_confirmation')).toBe(1);
    expect(screen.getByRole('dialog', { name: 'Release messages before quitting' }).textContent).toContain(
      'Ombrel is holding 3 messages across 1 queue.',
    );
    expect(leaveCalls()).toEqual([]);

    fireEvent.click(button('Release and quit'));
    await settle();
    expect(leaveCalls()).toEqual([{ intent: 'quit' }]);
    act(() => void bridge.emit('leave-progress', { stage: 'release', release: progress(1, 0, 3) }));
    expect(screen.getByText('Released 1 of 3 messages')).toBeTruthy();
  });

  // The leave's own reports, one after the other, and what the dialog says at each.
  const leaveSteps: [string, unknown, string][] = [
    ['publish runs', { stage: 'publish_runs', release: null }, 'Waiting for the publish run under way to end before releasing 5 messages'],
    ['fetches', { stage: 'fetches', release: null }, 'Waiting for the receive in flight to end before releasing 5 messages'],
    ['an earlier release', { stage: 'earlier_release', release: null }, 'Waiting for another release under way to end before releasing 5 messages'],
    ['its release begun', { stage: 'release', release: progress(0, 0, 5) }, 'Released 0 of 5 messages'],
    ['its release ended', { stage: 'release', release: progress(3, 2, 5) }, 'Released 3 of 5 messages · 2 messages could not be released'],
  ];

  it.each([
    ['a quit', { kind: 'close_app' } as CleanupAction, 'Release and quit', 'Quitting…'],
    ['a relaunch', { kind: 'relaunch_app' } as CleanupAction, 'Release and restart', 'Restarting…'],
  ])(
    "%s's dialog follows that leave alone, says what it waits for, and stays until the program has ended",
    async (_, action, confirmLabel, leaving) => {
      bridge.script('get_release_confirmation', { ok: confirmation(5) });
      const { api } = await renderProvider();
      if (action.kind === 'close_app') act(() => void bridge.emit('menu-command', 'quit'));
      else await ask(api(), action);
      await settle();
      fireEvent.click(button(confirmLabel));
      await settle();
      const caption = () => screen.getByRole('dialog').querySelector('[aria-live]')?.textContent;
      expect(caption()).toBe('Released 0 of 5 messages');

      // Another command's release ends (a clear's, whose batch ran out of time): the leave goes on.
      act(() => void bridge.emit('release-progress', progress(0, 5, 5)));
      expect(dialog()).not.toBeNull();
      expect(caption()).toBe('Released 0 of 5 messages');

      for (const [step, report, shown] of leaveSteps) {
        act(() => void bridge.emit('leave-progress', report));
        expect(caption(), step).toBe(shown);
        expect(dialog(), step).not.toBeNull();
      }
      act(() => void bridge.emit('leave-progress', { stage: 'leaving', release: progress(3, 2, 5) }));
      await settle();
      expect(caption()).toBe(`Released 3 of 5 messages · 2 messages could not be released · ${leaving}`);
      expect(screen.getByRole('progressbar', { name: 'Message release progress' }).getAttribute('aria-valuenow')).toBe(
        '100',
      );
      // Nothing more closes it: the program ends.
      act(() => void bridge.emit('release-progress', progress(5, 0, 5)));
      await settle();
      expect(dialog()).not.toBeNull();
    },
  );

  // Nothing is held, so nothing is asked, but the leave waits for work under way (a receive in
  // flight, a publish run whose deletes hang): the window says so until the program has ended.
  it.each([
    ['a quit', 'fetches', 'Quitting', 'Waiting for the receive in flight to end before quitting', 'Quitting…'],
    ['a quit', 'publish_runs', 'Quitting', 'Waiting for the publish run under way to end before quitting', 'Quitting…'],
    ['a relaunch', 'fetches', 'Restarting', 'Waiting for the receive in flight to end before restarting', 'Restarting…'],
  ])(
    "%s with nothing held that waits for %s shows what it waits for until the program has ended",
    async (leave, stage, title, waiting, leaving) => {
      const leaveAnswer = heldAnswer();
      bridge.script('leave_app', { ok: null, until: leaveAnswer.until });
      const { api } = await renderProvider();
      if (leave === 'a quit') act(() => void bridge.emit('menu-command', 'quit'));
      else expect(await api().request({ kind: 'relaunch_app' })).toBe('not_needed');
      await settle();
      if (leave === 'a quit') expect(leaveCalls()).toEqual([{ intent: 'quit' }]);
      // No question is asked.
      expect(dialog()).toBeNull();

      const caption = () => screen.getByRole('dialog', { name: title }).querySelector('[aria-live]')?.textContent;
      act(() => void bridge.emit('leave-progress', { stage, release: null }));
      await settle();
      expect(caption()).toBe(waiting);
      expect(screen.queryByRole('button')).toBeNull();
      // Another command's release ending does not close it; the leave's own steps go on in it.
      act(() => void bridge.emit('release-progress', progress(0, 0, 0)));
      await act(() => vi.advanceTimersByTimeAsync(10_000));
      expect(caption()).toBe(waiting);
      act(() => void bridge.emit('leave-progress', { stage: 'release', release: progress(1, 0, 2) }));
      expect(caption()).toBe('Released 1 of 2 messages');
      act(() => void bridge.emit('leave-progress', { stage: 'leaving', release: progress(2, 0, 2) }));
      expect(caption()).toBe(`Released 2 of 2 messages · ${leaving}`);
      leaveAnswer.release();
      await settle();
      expect(dialog()).not.toBeNull();
    },
  );

  it('a leave with nothing to release says only that it is leaving', async () => {
    bridge.script('leave_app', { ok: null, until: new Promise<void>(() => undefined) });
    await renderProvider();
    act(() => void bridge.emit('close-requested', null));
    await settle();
    act(() => void bridge.emit('leave-progress', { stage: 'release', release: progress(0, 0, 0) }));
    act(() => void bridge.emit('leave-progress', { stage: 'leaving', release: null }));
    expect(screen.getByRole('dialog', { name: 'Quitting' }).querySelector('[aria-live]')?.textContent).toBe('Quitting…');
  });

  it('stays open when the user declines, and quits on a later request', async () => {
    bridge.script('get_release_confirmation', { ok: confirmation(3) });
    await renderProvider();
    act(() => void bridge.emit('menu-command', 'quit'));
    await settle();
    fireEvent.click(button('Cancel'));
    await settle();
    expect(leaveCalls()).toEqual([]);

    act(() => void bridge.emit('menu-command', 'quit'));
    await settle();
    expect(count('get_release_confirmation')).toBe(2);
  });

  it('a refused leave closes the release dialog and ends the quit flow', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.script('get_release_confirmation', { ok: confirmation(3) });
    bridge.script('leave_app', { err: { Internal: { message: 'busy' } } });
    await renderProvider();
    act(() => void bridge.emit('close-requested', null));
    await settle();
    fireEvent.click(button('Release and quit'));
    await settle();
    expect(dialog()).toBeNull();

    act(() => void bridge.emit('close-requested', null));
    await settle();
    expect(count('get_release_confirmation')).toBe(2);
  });

  it('ignores the other menu commands', async () => {
    await renderProvider();
    act(() => void bridge.emit('menu-command', 'refresh-messages'));
    await settle();
    expect(count('get_release_confirmation')).toBe(0);
  });
});

describe('held status', () => {
  it('reads the status once the listeners are in place, then follows only the changes the core announces', async () => {
    bridge.script('get_release_status', { ok: { held: { message_count: 3, queue_count: 1 }, progress: null } });
    const { held } = await renderProvider();
    const names = bridge.commandNames();
    expect(names.indexOf('get_release_status')).toBeGreaterThan(names.lastIndexOf('plugin:event|listen'));
    expect(held()).toEqual({ message_count: 3, queue_count: 1 });

    const before = held();
    act(() => void bridge.emit('held-messages-changed', { message_count: 3, queue_count: 1 }));
    expect(held()).toBe(before);

    // While messages are held, nothing asks again: a receipt that runs out is announced.
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(count('get_release_status')).toBe(1);
    expect(held()).toBe(before);
    act(() => void bridge.emit('held-messages-changed', { message_count: 2, queue_count: 1 }));
    expect(held()).toEqual({ message_count: 2, queue_count: 1 });
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(count('get_release_status')).toBe(1);
  });

  it('keeps nothing held when the first read is refused, and follows the changes all the same', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.script('get_release_status', { err: { Database: { message: 'locked' } } });
    const { held } = await renderProvider();
    expect(held()).toEqual({ message_count: 0, queue_count: 0 });
    expect(error).toHaveBeenCalledWith('Failed to subscribe to held message status:', { Database: { message: 'locked' } });
    act(() => void bridge.emit('held-messages-changed', { message_count: 1, queue_count: 1 }));
    expect(held()).toEqual({ message_count: 1, queue_count: 1 });
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(count('get_release_status')).toBe(1);
  });

  it('follows the status on its own outside the provider', async () => {
    bridge.script('get_release_status', { ok: { held: { message_count: 0, queue_count: 0 }, progress: null } });
    const { result } = renderHook(() => useHeldStatus());
    await settle();
    act(() => void bridge.emit('held-messages-changed', { message_count: 7, queue_count: 2 }));
    expect(result.current).toEqual({ message_count: 7, queue_count: 2 });
  });

  it('outside the shell holds nothing and intercepts nothing', async () => {
    shell.outside = true;
    const { held } = await renderProvider();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(held()).toEqual({ message_count: 0, queue_count: 0 });
    expect(bridge.calls).toEqual([]);
    // No listener: neither the window's close request nor the menu's Quit reaches the page.
    expect(bridge.emit('close-requested', null)).toBe(false);
    expect(bridge.emit('menu-command', 'quit')).toBe(false);
  });
});

describe('asking without the provider', () => {
  it('fails, and asks nothing', () => {
    // React reports the error thrown during rendering on the console as well.
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => renderHook(() => useReleaseConfirmation())).toThrow(
      'useReleaseConfirmation must be used inside ReleaseConfirmationProvider',
    );
    expect(bridge.calls).toEqual([]);
  });
});
