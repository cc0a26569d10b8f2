// The shell's own operations that the page uses (window, native dialog, opener, app version).
import { isInsideShell, postCall } from './transport';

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
