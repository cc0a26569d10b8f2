// The notice that the connection in use was not saved: the system keyring did not store its
// secret, so the connection holds until Ombrel closes. It stays until the user dismisses it or a
// later save replaces it.
import { X } from 'lucide-react';
import type { SessionOnlyConnection } from '../../bridge/records';
import { IconAction } from '../../components/ui/IconAction';
import { InlineNotice } from '../../components/ui/InlineNotice';

export const SESSION_ONLY_TITLE = 'Connected for this session only';

export const sessionOnlyText = (sessionOnly: SessionOnlyConnection) =>
  `The system keyring did not store the secret, so the connection was not saved and will be gone when Ombrel closes (${sessionOnly.reason}).`;

export interface SessionOnlyNoticeProps {
  sessionOnly: SessionOnlyConnection;
  onDismiss(): void;
}

export function SessionOnlyNotice({ sessionOnly, onDismiss }: SessionOnlyNoticeProps) {
  return (
    <div className="pointer-events-none fixed top-4 left-1/2 z-[90] w-[min(40rem,calc(100vw-3rem))] -translate-x-1/2">
      <InlineNotice
        tone="warning"
        role="alert"
        className="pointer-events-auto shadow-lg"
        title={SESSION_ONLY_TITLE}
        description={sessionOnlyText(sessionOnly)}
        endContent={
          <IconAction label="Dismiss session-only notice" onClick={onDismiss}>
            <X aria-hidden="true" className="size-4" />
          </IconAction>
        }
      />
    </div>
  );
}
