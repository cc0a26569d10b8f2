// The number of messages (and queues) the program holds in flight. The release provider follows it
// for the whole page; an element outside the provider (a screen tested on its own) follows it
// itself. Only inside the desktop shell; in a browser it stays at zero.
import { useContext, useEffect, useState } from 'react';
import { getReleaseStatus } from '../../bridge/commands';
import { HELD_MESSAGES_CHANGED_EVENT, listen, RELEASE_PROGRESS_EVENT, type Unlisten } from '../../bridge/events';
import type { HeldMessageStatus, ReleaseProgress } from '../../bridge/records';
import { isInsideShell } from '../../bridge/transport';
import { HeldStatusContext } from './releaseContext';
import { readProgress } from './releaseText';
import { useLatest } from '../../hooks/useLatest';

const NOTHING_HELD: HeldMessageStatus = { message_count: 0, queue_count: 0 };

function readHeld(value: unknown): HeldMessageStatus | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const { message_count, queue_count } = value as Record<string, unknown>;
  if (typeof message_count !== 'number' || typeof queue_count !== 'number') return undefined;
  return { message_count, queue_count };
}

/**
 * Follows the held status: "held-messages-changed" (and, when `onProgress` is given,
 * "release-progress") and one status read once the listeners are in place. Nothing is read again:
 * the core announces every change, a receipt that runs out included. The status read's progress,
 * when there is one, goes to `onProgress` too.
 */
export function useHeldTracker(enabled: boolean, onProgress?: (progress: ReleaseProgress) => void): HeldMessageStatus {
  const [held, setHeld] = useState<HeldMessageStatus>(NOTHING_HELD);
  const latestOnProgress = useLatest(onProgress);
  const followsProgress = onProgress !== undefined;

  // An unchanged report keeps the same object, so that nothing redraws.
  const apply = (next: HeldMessageStatus | undefined) => {
    if (!next) return;
    setHeld((current) =>
      current.message_count === next.message_count && current.queue_count === next.queue_count ? current : next,
    );
  };
  const applyRef = useLatest(apply);

  useEffect(() => {
    if (!enabled) return;
    let active = true;
    let changes = 0;
    const stops: Unlisten[] = [];
    const keep = (subscription: Promise<Unlisten>) =>
      subscription.then((stop) => {
        if (active) stops.push(stop);
        else stop();
      });
    const progress = (value: unknown) => {
      const report = readProgress(value);
      if (report) latestOnProgress.current?.(report);
    };
    const subscriptions = [
      keep(
        listen<unknown>(HELD_MESSAGES_CHANGED_EVENT, (payload) => {
          if (!active) return;
          changes += 1;
          applyRef.current(readHeld(payload));
        }),
      ),
    ];
    if (followsProgress) {
      subscriptions.push(keep(listen<unknown>(RELEASE_PROGRESS_EVENT, (payload) => active && progress(payload))));
    }
    Promise.all(subscriptions)
      .then(async () => {
        if (!active) return;
        const before = changes;
        const status = await getReleaseStatus();
        if (!active) return;
        // A change reported meanwhile is newer than this answer.
        if (changes === before) applyRef.current(readHeld(status?.held));
        if (status?.progress) progress(status.progress);
      })
      .catch((failure: unknown) => console.error('Failed to subscribe to held message status:', failure));
    return () => {
      active = false;
      for (const stop of stops.splice(0)) stop();
    };
  }, [enabled, followsProgress, applyRef, latestOnProgress]);

  return held;
}

/** The held status: the release provider's, or one followed here outside the provider. */
export function useHeldStatus(): HeldMessageStatus {
  const shared = useContext(HeldStatusContext);
  const own = useHeldTracker(shared === null && isInsideShell());
  return shared ?? own;
}
