// The list's remembered scroll position, kept while the list is hidden, its viewport height as last
// measured, and the requests to scroll it back to its top (another queue asks one).
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { DEFAULT_VIEWPORT_HEIGHT } from './listGeometry';

export interface ScrollReset {
  /** Scrolls the list back to its top. */
  resetScroll(): void;
  /** Changes whenever the list must scroll to its top. */
  scrollResetCount: number;
  /** The list's scroll offset, kept while the list is hidden. */
  scrollOffsetRef: RefObject<number>;
  /**
   * The list's viewport height as last measured: a list drawn again (another queue, rows after an
   * empty state) draws the rows in view at once instead of drawing for an assumed height first.
   */
  viewportHeightRef: RefObject<number>;
}

export function useScrollReset(queueId: string | null): ScrollReset {
  const scrollOffsetRef = useRef(0);
  const viewportHeightRef = useRef(DEFAULT_VIEWPORT_HEIGHT);
  const [scrollResetCount, setScrollResetCount] = useState(0);
  const resetScroll = useCallback(() => {
    scrollOffsetRef.current = 0;
    setScrollResetCount((count) => count + 1);
  }, []);

  useEffect(() => {
    resetScroll();
  }, [queueId, resetScroll]);

  return { resetScroll, scrollResetCount, scrollOffsetRef, viewportHeightRef };
}
