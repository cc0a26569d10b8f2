// The workspace's one toast: a new toast replaces the shown one at once (toasts never stack or
// queue), is dismissed 3 s after it appeared, and slides out for 300 ms before it is removed.
import { useCallback, useEffect, useRef, useState } from 'react';
import { commandErrorText } from '../lib/errors';

export type ToastVariant = 'error' | 'warning' | 'success';

export interface ToastState {
  message: string;
  variant: ToastVariant;
  isExiting: boolean;
}

export const TOAST_DURATION_MS = 3000;
export const TOAST_EXIT_MS = 300;

export interface ToastControls {
  toast: ToastState | null;
  showToast: (message: string, variant?: ToastVariant) => void;
  dismissToast: () => void;
  showCommandError: (refusal: unknown, fallback: string) => void;
}

export function useToast(): ToastControls {
  const [toast, setToast] = useState<ToastState | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  const cancelTimers = useCallback(() => {
    for (const timer of timers.current) clearTimeout(timer);
    timers.current = [];
  }, []);

  const dismissToast = useCallback(() => {
    cancelTimers();
    setToast((current) => (current ? { ...current, isExiting: true } : current));
    timers.current.push(setTimeout(() => setToast(null), TOAST_EXIT_MS));
  }, [cancelTimers]);

  const showToast = useCallback(
    (message: string, variant: ToastVariant = 'error') => {
      cancelTimers();
      setToast({ message, variant, isExiting: false });
      timers.current.push(setTimeout(dismissToast, TOAST_DURATION_MS));
    },
    [cancelTimers, dismissToast],
  );

  const showCommandError = useCallback(
    (refusal: unknown, fallback: string) => showToast(commandErrorText(refusal, fallback), 'error'),
    [showToast],
  );

  useEffect(() => cancelTimers, [cancelTimers]);

  return { toast, showToast, dismissToast, showCommandError };
}
