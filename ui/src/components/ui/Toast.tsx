import { CircleAlert, CircleCheck, TriangleAlert, X } from 'lucide-react';
import type { ToastState } from '../../hooks/useToast';
import { cn } from '../../lib/cn';
import { BoundedText } from './BoundedText';

const ICONS = { error: CircleAlert, warning: TriangleAlert, success: CircleCheck } as const;

/** The toast at the bottom right, over every other layer of the workspace. */
export function Toast({ toast, onDismiss }: { toast: ToastState | null; onDismiss: () => void }) {
  if (!toast) return null;
  const Icon = ICONS[toast.variant];
  return (
    <div className="pointer-events-none fixed right-6 bottom-6 z-[100] max-w-[24rem]">
      <div
        role="alert"
        aria-live="assertive"
        className={cn('toast-surface pointer-events-auto', toast.isExiting ? 'toast-exit' : 'toast-enter')}
      >
        <span className={cn('toast-icon', `toast-icon--${toast.variant}`)}>
          <Icon aria-hidden="true" />
        </span>
        <p className="toast-message">
          <BoundedText text={toast.message} />
        </p>
        <button type="button" className="toast-dismiss" aria-label="Dismiss notification" onClick={onDismiss}>
          <X aria-hidden="true" className="size-4" />
        </button>
      </div>
    </div>
  );
}
