// An event subscription that belongs to one screen element: it starts when the element appears and
// ends when it goes away; a subscription that completes after that is stopped at once.
import { useEffect } from 'react';
import { listen } from '../bridge/events';
import { useLatest } from './useLatest';

export function useEventSubscription<T>(
  event: string,
  handler: (payload: T) => void,
  failureLog: string = `Failed to listen for ${event}:`,
  enabled = true,
  failureLevel: 'error' | 'warn' = 'error',
): void {
  const latest = useLatest(handler);

  useEffect(() => {
    if (!enabled) return;
    let active = true;
    let stop: (() => void) | undefined;
    listen<T>(event, (payload) => {
      if (active) latest.current(payload);
    }).then(
      (unlisten) => {
        if (active) stop = unlisten;
        else unlisten();
      },
      (error: unknown) => console[failureLevel](failureLog, error),
    );
    return () => {
      active = false;
      stop?.();
    };
  }, [event, failureLog, enabled, failureLevel, latest]);
}
