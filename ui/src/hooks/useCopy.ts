// Copying to the clipboard with a short-lived "copied" marker naming what was copied last.
import { useCallback, useEffect, useRef, useState } from 'react';
import { writeClipboardText } from '../lib/clipboard';

export const COPIED_MARKER_MS = 1500;

export function useCopy(): { copiedKey: string | null; copy: (key: string, text: string) => Promise<void> } {
  const [copiedKey, setCopiedKey] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const copy = useCallback(async (key: string, text: string) => {
    try {
      await writeClipboardText(text);
    } catch (error) {
      console.error(`Failed to copy ${key}:`, error);
      return;
    }
    clearTimeout(timer.current);
    setCopiedKey(key);
    timer.current = setTimeout(() => setCopiedKey(null), COPIED_MARKER_MS);
  }, []);

  useEffect(() => () => clearTimeout(timer.current), []);

  return { copiedKey, copy };
}
