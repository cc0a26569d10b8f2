// The shell's own operations that the page uses (window, native dialog, opener, app version, updater).
import { listen } from './events';
import { isInsideShell, isJsonObject, postCall } from './transport';

export const showWindow = () => postCall('plugin:window|show', {});
export const focusWindow = () => postCall('plugin:window|set_focus', {});
export const openUrl = (url: string) => postCall('plugin:opener|open_url', { url });
export const openPath = (path: string) => postCall('plugin:opener|open_path', { path });
export const getAppVersion = () => postCall('plugin:app|version', {}) as Promise<string>;

export interface MessageBoxOptions {
  title?: string;
  okLabel?: string;
  cancelLabel?: string;
}

/** The shell's native warning box with two buttons; resolves true when the OK button is chosen. */
export async function showWarningMessageBox(message: string, options: MessageBoxOptions): Promise<boolean> {
  const args: Record<string, unknown> = { message, kind: 'warning' };
  if (options.title !== undefined) args.title = options.title;
  if (options.okLabel !== undefined) args.okLabel = options.okLabel;
  if (options.cancelLabel !== undefined) args.cancelLabel = options.cancelLabel;
  return (await postCall('plugin:dialog|message', args)) === true;
}

/** How long the page waits for a painted frame before it shows the window anyway. */
export const SHOW_WINDOW_FALLBACK_MS = 150;

/**
 * Shows and focuses the (hidden) window once a first frame has been painted: two animation frames
 * after the first render. A hidden window may run no animation frames at all, so the window is also
 * shown when no frame has arrived after a short while. Does nothing outside the shell; failures are
 * not reported (the core shows the window itself after a few seconds).
 */
export function showWindowWhenPainted(): void {
  if (!isInsideShell()) return;
  let shown = false;
  const show = () => {
    if (shown) return;
    shown = true;
    window.clearTimeout(fallback);
    showWindow()
      .then(() => focusWindow())
      .catch(() => undefined);
  };
  const fallback = window.setTimeout(show, SHOW_WINDOW_FALLBACK_MS);
  requestAnimationFrame(() => requestAnimationFrame(show));
}

// The shell's updater (docs/bridge.md): a check that offers a newer version with a handle, the
// download and installation of an offer with "update-download" progress events, and the release
// of an offer's handle.

/** A newer version offered by the shell's updater; `rid` is the shell's handle for it. */
export interface UpdateOffer {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
}

/** One progress report of a download, as the shell's "update-download" event carries it. */
export type UpdateDownloadProgress =
  | { event: 'Started'; contentLength: number | null }
  | { event: 'Progress'; chunkLength: number }
  | { event: 'Finished' };

export const UPDATE_DOWNLOAD_EVENT = 'update-download';

/** Asks the shell's updater for a newer version: the offer, or null when there is none. */
export async function checkForUpdate(): Promise<UpdateOffer | null> {
  const answer = await postCall('plugin:updater|check', {});
  if (answer === null || answer === undefined) return null;
  const offer = readUpdateOffer(answer);
  if (!offer) throw new Error('Unreadable update offer');
  return offer;
}

/**
 * Downloads, verifies and installs the offer `rid`; resolves once the shell has replaced the
 * program. Progress of this offer only is handed to `onProgress` while the call runs.
 */
export async function downloadAndInstallUpdate(
  rid: number,
  onProgress: (progress: UpdateDownloadProgress) => void,
): Promise<void> {
  const stop = await listen<unknown>(UPDATE_DOWNLOAD_EVENT, (payload) => {
    const progress = readUpdateDownloadProgress(payload, rid);
    if (progress) onProgress(progress);
  });
  try {
    await postCall('plugin:updater|download_and_install', { rid });
  } finally {
    stop();
  }
}

/** Releases the shell's handle of an offer that will not be installed. */
export const closeUpdate = (rid: number) => postCall('plugin:resources|close', { rid });

const isCount = (value: unknown): value is number =>
  typeof value === 'number' && Number.isFinite(value) && value >= 0;

function readUpdateOffer(value: unknown): UpdateOffer | null {
  if (!isJsonObject(value)) return null;
  const { rid, currentVersion, version, date, body } = value;
  if (typeof rid !== 'number' || typeof currentVersion !== 'string' || typeof version !== 'string') return null;
  const offer: UpdateOffer = { rid, currentVersion, version };
  if (typeof date === 'string') offer.date = date;
  if (typeof body === 'string') offer.body = body;
  return offer;
}

/** The report of `payload` when it belongs to the offer `rid` and reads as one; null otherwise. */
export function readUpdateDownloadProgress(payload: unknown, rid: number): UpdateDownloadProgress | null {
  if (!isJsonObject(payload) || payload.rid !== rid) return null;
  const data = isJsonObject(payload.data) ? payload.data : {};
  switch (payload.event) {
    case 'Started':
      return { event: 'Started', contentLength: isCount(data.contentLength) ? data.contentLength : null };
    case 'Progress':
      return isCount(data.chunkLength) ? { event: 'Progress', chunkLength: data.chunkLength } : null;
    case 'Finished':
      return { event: 'Finished' };
    default:
      return null;
  }
}
