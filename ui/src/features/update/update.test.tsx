import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, installMockBridge, type MockBridge, type MockStep } from '../../bridge/mock';
import type { ReleaseConfirmation } from '../../bridge/records';
import { readUpdateDownloadProgress, type UpdateOffer } from '../../bridge/shell';
import { ReleaseConfirmationProvider } from '../held-messages';
import { downloadPercent } from './updateController';
import { downloadCaption } from './UpdateDialog';
import { UpdateProvider } from './UpdateProvider';

const CHECK = 'plugin:updater|check';
const INSTALL = 'plugin:updater|download_and_install';
const CLOSE = 'plugin:resources|close';
const OFFER: UpdateOffer = { rid: 7, currentVersion: '1.2.3', version: '1.2.4' };

let bridge: MockBridge;
let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  bridge = installMockBridge({
    responses: {
      get_release_status: { ok: { held: { message_count: 0, queue_count: 0 }, progress: null } },
      get_release_confirmation: { ok: confirmation(0) },
      leave_app: { ok: null },
      'plugin:app|version': { ok: '1.2.3' },
      [CHECK]: { ok: null },
      [INSTALL]: { ok: null },
      [CLOSE]: { ok: null },
    },
  });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function confirmation(held: number): ReleaseConfirmation {
  return { required: held > 0, held_message_count: held, held_queue_count: 1, staged_action_count: 0 };
}

/** Lets the bridge's answers and the effects that follow them run. */
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const count = (cmd: string) => bridge.commandNames().filter((name) => name === cmd).length;
const argsOf = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const heading = () => screen.queryByRole('dialog') && screen.getByRole('heading').textContent;
const button = (name: string) => screen.getByRole('button', { name });
const warnings = () => warn.mock.calls.map((call: unknown[]) => call[0]);

async function renderLayer() {
  const view = render(
    <ReleaseConfirmationProvider>
      <UpdateProvider>
        <p>workspace</p>
      </UpdateProvider>
    </ReleaseConfirmationProvider>,
  );
  await settle();
  return view;
}

async function menuCheck() {
  expect(bridge.emit('menu-command', 'check-for-updates')).toBe(true);
  await settle();
}

async function progress(payload: Record<string, unknown>) {
  bridge.emit('update-download', { rid: OFFER.rid, ...payload });
  await settle();
}

/** Renders the layer with an offer on screen and its installation held until `release()`. */
async function renderInstalling(steps: MockStep[] = []) {
  const download = heldAnswer();
  bridge.script(CHECK, { ok: OFFER });
  bridge.script(INSTALL, [{ ok: null, until: download.until }, ...steps]);
  await renderLayer();
  fireEvent.click(button('Install update'));
  await settle();
  return download;
}

describe('download figures', () => {
  it.each([
    [1_500_000, 3_000_000, 50],
    [0, 3_000_000, 0],
    [1, 3_000_000, 0],
    [3_500_000, 3_000_000, 100],
    [10, null, null],
    [10, 0, null],
  ])('%d of %o bytes is %o per cent', (downloaded, total, percent) => {
    expect(downloadPercent(downloaded, total)).toBe(percent);
  });

  it('captions the download with the shared byte sizes', () => {
    expect(downloadCaption(50, 1_500_000, 3_000_000)).toBe('50% · 1.43 MB of 2.86 MB');
  });

  it.each([
    [{ rid: 7, event: 'Started', data: { contentLength: 3 } }, { event: 'Started', contentLength: 3 }],
    [{ rid: 7, event: 'Started', data: {} }, { event: 'Started', contentLength: null }],
    [{ rid: 7, event: 'Started' }, { event: 'Started', contentLength: null }],
    [{ rid: 7, event: 'Progress', data: { chunkLength: 5 } }, { event: 'Progress', chunkLength: 5 }],
    [{ rid: 7, event: 'Progress', data: { chunkLength: -5 } }, null],
    [{ rid: 7, event: 'Finished' }, { event: 'Finished' }],
    [{ rid: 8, event: 'Finished' }, null],
    [{ rid: 7, event: 'Paused' }, null],
    ['Finished', null],
  ])('reads the progress report %o', (payload, expected) => {
    expect(readUpdateDownloadProgress(payload, 7)).toEqual(expected);
  });
});

describe('checking for updates', () => {
  it('shows nothing when no update exists at start, and "up to date" when the user asks', async () => {
    const manual = heldAnswer();
    bridge.script(CHECK, [{ ok: null }, { ok: null, until: manual.until }]);
    await renderLayer();
    expect(count(CHECK)).toBe(1);
    expect(argsOf(CHECK)).toEqual([{}]);
    expect(screen.queryByRole('dialog')).toBeNull();

    await menuCheck();
    expect(heading()).toBe('Checking for updates…');
    expect(screen.getByRole('status', { name: 'Checking for updates' })).toBeTruthy();
    expect(screen.getByText('Checking for updates…', { selector: 'p' }).getAttribute('aria-live')).toBe('polite');

    manual.release();
    await settle();
    expect(heading()).toBe('Ombrel 1.2.3 is up to date.');
    fireEvent.click(button('Close update status'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(count(CHECK)).toBe(2);
  });

  it('turns a running automatic check into a manual one when the user asks during it', async () => {
    const automatic = heldAnswer();
    bridge.script(CHECK, { ok: null, until: automatic.until });
    await renderLayer();
    expect(screen.queryByRole('dialog')).toBeNull();

    await menuCheck();
    expect(heading()).toBe('Checking for updates…');
    automatic.release();
    await settle();
    expect(heading()).toBe('Ombrel 1.2.3 is up to date.');
    expect(count(CHECK)).toBe(1);
  });

  it('offers an update found at start; "Later" and Escape put it aside and release it', async () => {
    bridge.script(CHECK, { ok: { ...OFFER, date: '2024-05-01', body: '<b>notes</b>' } });
    await renderLayer();
    expect(heading()).toBe('Ombrel 1.2.4 is available');
    expect(screen.getByText('Ombrel 1.2.3 is ready to update to 1.2.4.')).toBeTruthy();
    fireEvent.click(button('Later'));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(argsOf(CLOSE)).toEqual([{ rid: 7 }]);

    bridge.script(CHECK, { ok: { ...OFFER, rid: 8 } });
    await menuCheck();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(argsOf(CLOSE)).toEqual([{ rid: 7 }, { rid: 8 }]);
  });

  it('ignores the menu while an update is offered, downloading or installing', async () => {
    const download = await renderInstalling();
    expect(heading()).toBe('Downloading update…');
    await menuCheck();
    expect(heading()).toBe('Downloading update…');

    await progress({ event: 'Finished' });
    expect(heading()).toBe('Installing update…');
    await menuCheck();
    expect(heading()).toBe('Installing update…');
    // Neither can be dismissed.
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(heading()).toBe('Installing update…');
    download.release();
    await settle();
    expect(count(CHECK)).toBe(1);
  });

  it('ignores the menu while an update is offered', async () => {
    bridge.script(CHECK, { ok: OFFER });
    await renderLayer();
    await menuCheck();
    expect(heading()).toBe('Ombrel 1.2.4 is available');
    expect(count(CHECK)).toBe(1);
  });

  it('stays idle outside the desktop shell', async () => {
    bridge.uninstall();
    await renderLayer();
    bridge = installMockBridge({});
    expect(bridge.emit('menu-command', 'check-for-updates')).toBe(false);
    await settle();
    expect(bridge.calls).toEqual([]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('installing an update', () => {
  it('shows the download and the installation, then restarts through the core', async () => {
    const download = await renderInstalling();
    expect(argsOf(INSTALL)).toEqual([{ rid: 7 }]);
    expect(screen.getByRole('status', { name: 'Downloading update' })).toBeTruthy();

    await progress({ event: 'Started', data: { contentLength: 3_000_000 } });
    await progress({ event: 'Progress', data: { chunkLength: 1_000_000 } });
    await progress({ event: 'Progress', data: { chunkLength: 500_000 } });
    // Another offer's report is not this download's.
    bridge.emit('update-download', { rid: 9, event: 'Progress', data: { chunkLength: 1_000_000 } });
    await settle();
    expect(screen.getByRole('progressbar', { name: 'Update download progress' }).getAttribute('aria-valuenow')).toBe('50');
    const caption = screen.getByText('50% · 1.43 MB of 2.86 MB');
    expect(caption.getAttribute('aria-live')).toBe('polite');

    await progress({ event: 'Finished' });
    expect(heading()).toBe('Installing update…');
    expect(screen.getByRole('status', { name: 'Installing update' })).toBeTruthy();
    expect(screen.getByText('Installing update…', { selector: 'p' }).getAttribute('aria-live')).toBe('polite');
    expect(count('leave_app')).toBe(0);

    download.release();
    await settle();
    expect(argsOf('get_release_confirmation')).toEqual([{ request: { kind: 'relaunch_app' } }]);
    expect(argsOf('leave_app')).toEqual([{ intent: 'relaunch' }]);
    expect(heading()).toBe('Installing update…');
    expect(count(CLOSE)).toBe(0);
    expect(warnings()).toEqual([]);
  });

  it('shows the spinner throughout a download whose size is not reported', async () => {
    await renderInstalling();
    await progress({ event: 'Started', data: {} });
    await progress({ event: 'Progress', data: { chunkLength: 1_500_000 } });
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(screen.getByRole('status', { name: 'Downloading update' })).toBeTruthy();
    expect(screen.getByText('Downloading update…', { selector: 'p' }).getAttribute('aria-live')).toBe('polite');
  });

  it('asks before restarting; declining keeps the program running', async () => {
    bridge.script('get_release_confirmation', { ok: confirmation(4) });
    const download = await renderInstalling();
    download.release();
    await settle();
    expect(screen.getByText('Release messages before restarting')).toBeTruthy();
    fireEvent.click(button('Cancel'));
    await settle();
    expect(heading()).toBe('Restart is required to finish the update.');
    expect(count('leave_app')).toBe(0);
    expect(warnings()).toEqual([]);
  });
});

describe('failures', () => {
  it.each([
    {
      name: 'an automatic check fails',
      steps: { [CHECK]: { err: 'no network' } },
      act: async () => undefined,
      warning: 'Automatic update check failed',
      shown: null,
    },
    {
      name: 'a manual check fails',
      steps: { [CHECK]: [{ ok: null }, { err: 'no network' }] },
      act: menuCheck,
      warning: 'Manual update check failed',
      shown: "Couldn't check for updates.",
    },
    {
      name: 'the running version cannot be read',
      steps: { [CHECK]: [{ ok: null }, { ok: null }], 'plugin:app|version': { err: 'denied' } },
      act: menuCheck,
      warning: 'Manual update check failed',
      shown: "Couldn't check for updates.",
    },
    {
      name: 'the offer does not read as one',
      steps: { [CHECK]: [{ ok: null }, { ok: { rid: '7' } }] },
      act: menuCheck,
      warning: 'Manual update check failed',
      shown: "Couldn't check for updates.",
    },
    {
      name: 'the download or the installation fails',
      steps: { [CHECK]: { ok: OFFER }, [INSTALL]: { err: 'signature mismatch' } },
      act: () => clickAndSettle('Install update'),
      warning: 'Update installation failed',
      shown: "Couldn't install the update.",
      released: true,
    },
    {
      name: 'the restart fails',
      steps: { [CHECK]: { ok: OFFER }, leave_app: { err: { Internal: { message: 'busy' } } } },
      act: () => clickAndSettle('Install update'),
      warning: 'Update relaunch failed',
      shown: "Couldn't install the update.",
      released: true,
    },
  ])('when $name', async ({ steps, act: perform, warning, shown, released }) => {
    for (const [cmd, step] of Object.entries(steps)) bridge.script(cmd, step as MockStep | MockStep[]);
    await renderLayer();
    await perform();
    expect(warnings()).toEqual([warning]);
    expect(heading()).toBe(shown);
    expect(argsOf(CLOSE)).toEqual(released ? [{ rid: 7 }] : []);
  });

  it('runs a new check on "Try again" after a failed installation, and "Close" closes', async () => {
    bridge.script(CHECK, [{ ok: OFFER }, { ok: { ...OFFER, rid: 8 } }]);
    bridge.script(INSTALL, { err: 'disk full' });
    await renderLayer();
    await clickAndSettle('Install update');
    expect(heading()).toBe("Couldn't install the update.");
    await clickAndSettle('Try again');
    expect(heading()).toBe('Ombrel 1.2.4 is available');
    expect(count(CHECK)).toBe(2);
    expect(count(INSTALL)).toBe(1);

    bridge.script(INSTALL, { err: 'disk full' });
    await clickAndSettle('Install update');
    await clickAndSettle('Close');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('closes the release progress when the restart is refused after the user confirmed it', async () => {
    bridge.script('get_release_confirmation', { ok: confirmation(2) });
    bridge.script('leave_app', { err: 'busy' });
    bridge.script(CHECK, { ok: OFFER });
    await renderLayer();
    await clickAndSettle('Install update');
    await clickAndSettle('Release and restart');
    expect(screen.queryByText('Release messages before restarting')).toBeNull();
    expect(heading()).toBe("Couldn't install the update.");
  });

  it('warns when the menu listener cannot be registered', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.script('plugin:event|listen', { err: 'denied' });
    await renderLayer();
    expect(warn).toHaveBeenCalledWith('Failed to listen for update menu commands', 'denied');
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('releasing offers', () => {
  it('names the occasion when a handle cannot be released', async () => {
    bridge.script(CLOSE, { err: 'unknown resource' });
    bridge.script(CHECK, { ok: OFFER });
    const view = await renderLayer();
    await clickAndSettle('Later');
    expect(warnings()).toEqual(['Failed to release deferred update']);

    await menuCheck();
    view.unmount();
    await settle();
    expect(warnings()).toEqual(['Failed to release deferred update', 'Failed to release update during shutdown']);
    expect(count(CLOSE)).toBe(2);
  });

  it('releases an update found after the layer went away, and shows nothing', async () => {
    const late = heldAnswer();
    bridge.script(CHECK, { ok: OFFER, until: late.until });
    const view = await renderLayer();
    view.unmount();
    late.release();
    await settle();
    expect(argsOf(CLOSE)).toEqual([{ rid: 7 }]);
    expect(warnings()).toEqual([]);
  });

  it('keeps the offer while it is being installed when the layer goes away, and releases it after', async () => {
    const download = heldAnswer();
    bridge.script(CHECK, { ok: OFFER });
    bridge.script(INSTALL, { ok: null, until: download.until });
    const view = await renderLayer();
    await clickAndSettle('Install update');
    view.unmount();
    await settle();
    expect(count(CLOSE)).toBe(0);
    download.release();
    await settle();
    expect(argsOf(CLOSE)).toEqual([{ rid: 7 }]);
    expect(count('leave_app')).toBe(0);
  });
});

async function clickAndSettle(name: string) {
  fireEvent.click(button(name));
  await settle();
}
