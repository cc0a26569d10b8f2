// How far the core's start-up has come, for the start-up notice. The core tells each step of the
// cache's update as it happens ("startup-progress") and answers "get_startup_progress" at once, so
// a page that loads after the update began (or after it ended) learns where it stands. The event
// and the answer may arrive in either order: the report that is further along is kept, since
// start-up only moves forward.
import { useEffect, useState } from 'react';
import { getStartupProgress } from '../../bridge/commands';
import { listen, STARTUP_PROGRESS_EVENT, type Unlisten } from '../../bridge/events';
import type { StartupProgress } from '../../bridge/records';
import { isInsideShell } from '../../bridge/transport';

/** The report read from a payload, or undefined when it is not one. */
export function readStartupProgress(value: unknown): StartupProgress | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const { ready, step, steps, label, step_fraction } = value as Record<string, unknown>;
  if (typeof ready !== 'boolean' || typeof step !== 'number' || typeof steps !== 'number') return undefined;
  if (typeof label !== 'string') return undefined;
  if (step_fraction !== null && typeof step_fraction !== 'number') return undefined;
  return { ready, step, steps, label, step_fraction };
}

/** Whether `next` is further along than `current`: ready last, then by step and the step's share. */
export function isFurtherAlong(current: StartupProgress | undefined, next: StartupProgress): boolean {
  if (!current) return true;
  if (current.ready !== next.ready) return next.ready;
  if (current.step !== next.step) return next.step > current.step;
  return (next.step_fraction ?? 0) > (current.step_fraction ?? 0);
}

/** The share of the whole update done, in percent. */
export function updatePercent(progress: StartupProgress): number {
  if (progress.steps <= 0) return 0;
  const done = Math.max(0, progress.step - 1) + Math.min(1, Math.max(0, progress.step_fraction ?? 0));
  return (100 * done) / progress.steps;
}

/** The latest start-up report; undefined until one has come, and outside the desktop shell. */
export function useStartupProgress(): StartupProgress | undefined {
  const [progress, setProgress] = useState<StartupProgress | undefined>(undefined);

  useEffect(() => {
    if (!isInsideShell()) return;
    let active = true;
    let stop: Unlisten | undefined;
    const keep = (value: unknown) => {
      const next = readStartupProgress(value);
      if (!active || !next) return;
      setProgress((current) => (isFurtherAlong(current, next) ? next : current));
    };
    listen<unknown>(STARTUP_PROGRESS_EVENT, keep)
      .then(async (unlisten) => {
        if (!active) {
          unlisten();
          return;
        }
        stop = unlisten;
        // Asked once the listener is in place, so no step between the two is missed.
        keep(await getStartupProgress());
      })
      .catch((failure: unknown) => console.error('Failed to follow the start-up:', failure));
    return () => {
      active = false;
      stop?.();
    };
  }, []);

  return progress;
}
