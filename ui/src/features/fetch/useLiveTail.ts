// Following the selected queue live. The page follows at most one queue: the fetch settings, kept
// above the workspace, remember which, and the core announces every end of a tail
// ("live-tail-stopped"), whoever stopped it.
import { useCallback, useRef } from 'react';
import { toggleLiveTail as toggleLiveTailCommand } from '../../bridge/commands';
import { LIVE_TAIL_STOPPED_EVENT, LIVE_TAIL_UPDATE_EVENT } from '../../bridge/events';
import type { LiveTailStoppedEvent, LiveTailUpdateEvent, QueueRecord } from '../../bridge/records';
import { useEventSubscription } from '../../hooks/useEventSubscription';
import { useLatest } from '../../hooks/useLatest';
import type { ToastControls } from '../../hooks/useToast';
import { targetOf } from './queueTarget';
import type { FetchSettings } from './useFetchSettings';

export interface LiveTail {
  /** The selected queue is followed live. */
  isLiveTailing: boolean;
  toggleLiveTail(): Promise<void>;
  /** Stops the selected queue's live tail; false when the stop was refused (a toast says so). */
  stopLiveTail(): Promise<boolean>;
}

export interface LiveTailArgs {
  selectedQueue: QueueRecord | null;
  settings: Pick<FetchSettings, 'tailedQueueId' | 'tailedQueueRef' | 'setTailedQueue'>;
  /** New messages of the queue were cached. */
  onQueueRefreshed(queueId: string): void | Promise<void>;
  toast: Pick<ToastControls, 'showToast' | 'showCommandError'>;
}

export function useLiveTail(args: LiveTailArgs): LiveTail {
  const { selectedQueue } = args;
  const { tailedQueueId, tailedQueueRef, setTailedQueue } = args.settings;
  const latest = useLatest(args);
  // The queue whose tail the page is turning off itself: the core announces that stop too, and the
  // user, who asked for it, is not told.
  const stoppingQueueRef = useRef<string | null>(null);

  const toggleLiveTail = useCallback(async () => {
    const queue = latest.current.selectedQueue;
    if (!queue) return;
    const active = tailedQueueRef.current !== queue.id;
    if (!active) stoppingQueueRef.current = queue.id;
    try {
      await toggleLiveTailCommand(targetOf(queue), active);
      setTailedQueue(active ? queue.id : null);
    } catch (error) {
      console.error('Failed to toggle live tail:', error);
      latest.current.toast.showCommandError(error, 'Failed to toggle live tail');
    } finally {
      if (!active) stoppingQueueRef.current = null;
    }
  }, [latest, tailedQueueRef, setTailedQueue]);

  const stopLiveTail = useCallback(async () => {
    const queue = latest.current.selectedQueue;
    if (!queue || tailedQueueRef.current !== queue.id) return true;
    stoppingQueueRef.current = queue.id;
    try {
      await toggleLiveTailCommand(targetOf(queue), false);
      setTailedQueue(null);
      return true;
    } catch (error) {
      console.error('Failed to stop Live Tail:', error);
      latest.current.toast.showCommandError(error, 'Failed to stop Live Tail');
      return false;
    } finally {
      stoppingQueueRef.current = null;
    }
  }, [latest, tailedQueueRef, setTailedQueue]);

  // New messages cached by the live tail of the selected queue.
  useEventSubscription<LiveTailUpdateEvent>(
    LIVE_TAIL_UPDATE_EVENT,
    (payload) => {
      const queue = latest.current.selectedQueue;
      if (queue && payload?.queue_id === queue.id) void latest.current.onQueueRefreshed(queue.id);
    },
    'Failed to listen for live tail updates:',
    selectedQueue !== null,
  );

  // A live tail ended (the fetch settings forget the page's tail). Every stop says why, and the user
  // is told (a tail that stopped on its own, or one stopped by clearing the cache, a region or
  // connection change, a purge), except for the stop the page itself asked for with the switch.
  useEventSubscription<LiveTailStoppedEvent>(
    LIVE_TAIL_STOPPED_EVENT,
    (payload) => {
      if (!payload?.reason || payload.queue_id === stoppingQueueRef.current) return;
      latest.current.toast.showToast(`Live tail stopped: ${payload.reason}`);
    },
    'Failed to listen for live tail stops:',
  );

  return {
    isLiveTailing: tailedQueueId !== null && selectedQueue?.id === tailedQueueId,
    toggleLiveTail,
    stopLiveTail,
  };
}
