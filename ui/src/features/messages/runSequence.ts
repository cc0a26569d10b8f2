// Overtaken answers are dropped: each run takes the next number, and only the latest may change
// what the screen shows.
import { useRef } from 'react';

export interface RunSequence {
  /** Starts a run and returns its number. */
  next(): number;
  isLatest(run: number): boolean;
}

export function useRunSequence(): RunSequence {
  const ref = useRef<RunSequence | null>(null);
  if (ref.current === null) {
    let latest = 0;
    ref.current = { next: () => ++latest, isLatest: (run) => run === latest };
  }
  return ref.current;
}
