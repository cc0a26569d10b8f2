// Events pushed by the core and the shell, and subscribing to them.
import { addEventHandler, postCall } from './transport';

export const QUEUE_SUMMARY_UPDATE_EVENT = 'queue-summary-update';
export const PUBLISH_PROGRESS_EVENT = 'publish-progress';
export const LIVE_TAIL_UPDATE_EVENT = 'live-tail-update';
export const LIVE_TAIL_STOPPED_EVENT = 'live-tail-stopped';
export const RELEASE_PROGRESS_EVENT = 'release-progress';
/** What a quit or relaunch waits for, from its start until the program has ended. */
export const LEAVE_PROGRESS_EVENT = 'leave-progress';
export const HELD_MESSAGES_CHANGED_EVENT = 'held-messages-changed';
export const MENU_COMMAND_EVENT = 'menu-command';
export const STARTUP_PROGRESS_EVENT = 'startup-progress';
/** The shell's own event: the user asked to close the window. */
export const CLOSE_REQUESTED_EVENT = 'close-requested';

export type Unlisten = () => void;

/**
 * Subscribes `handler` to the event `name`. Resolves, once the shell has registered the listener,
 * with the function that stops listening; rejects with the refusal when the shell refuses.
 */
export async function listen<T = unknown>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  const eventId = await postCall('plugin:event|listen', { event: name });
  const remove = addEventHandler(name, (payload) => handler(payload as T));
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    remove();
    postCall('plugin:event|unlisten', { event: name, eventId }).catch((error: unknown) => {
      console.warn(`Failed to stop listening for ${name}:`, error);
    });
  };
}
