// Following the selected queue live. The page follows at most one queue: the fetch settings, kept
// above the workspace, remember which, and the core announces every end of a tail
// ("live-tail-stopped"), whoever stopped it.
import { useCallback } from 'react';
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

  const toggleLiveTail = useCallback(async () => {
    const queue = latest.current.selectedQueue;
    if (!queue) return;
    const active = tailedQueueRef.current !== queue.id;
    try {
      await toggleLiveTailCommand(targetOf(queue), active);
      setTailedQueue(active ? queue.id : null);
    } catch (error) {
      console.error('Failed to toggle live tail:', error);
      latest.current.toast.showCommandError(error, 'Failed to toggle live tail');
    }
  }, [latest, tailedQueueRef, setTailedQueue]);

  const stopLiveTail = useCallback(async () => {
    const queue = latest.current.selectedQueue;
    if (!queue || tailedQueueRef.current !== queue.id) return true;
    try {
      await toggleLiveTailCommand(targetOf(queue), false);
      setTailedQueue(null);
      return true;
    } catch (error) {
      console.error('Failed to stop Live Tail:', error);
      latest.current.toast.showCommandError(error, 'Failed to stop Live Tail');
      return false;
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

  // A live tail ended (the fetch settings forget the page's tail). A tail that stopped on its own
  // says why, and the user is told; a stop on request (the switch, clearing the cache, a region or
  // connection change) comes without a reason and tells nothing.
  useEventSubscription<LiveTailStoppedEvent>(
    LIVE_TAIL_STOPPED_EVENT,
    (payload) => {
      if (payload?.reason) latest.current.toast.showToast(`Live tail stopped: ${payload.reason}`);
    },
    'Failed to listen for live tail stops:',
  );

  return {
    isLiveTailing: tailedQueueId !== null && selectedQueue?.id === tailedQueueId,
    toggleLiveTail,
    stopLiveTail,
  };
}
