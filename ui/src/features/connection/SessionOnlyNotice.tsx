// The notice that the connection in use was not saved, so it holds until Ombrel closes, with the
// core's reason (a custom endpoint, which is never remembered, or a secret the system keyring did
// not store). It stays until the user dismisses it or a later save replaces it.
import { X } from 'lucide-react';
import type { SessionOnlyConnection } from '../../bridge/records';
import { IconAction } from '../../components/ui/IconAction';
import { InlineNotice } from '../../components/ui/InlineNotice';

export const SESSION_ONLY_TITLE = 'Connected for this session only';

export const sessionOnlyText = (sessionOnly: SessionOnlyConnection) =>
  `The connection was not saved and will be gone when Ombrel closes: ${sessionOnly.reason}.`;

export interface SessionOnlyNoticeProps {
  sessionOnly: SessionOnlyConnection;
  onDismiss(): void;
}

/**
 * A banner across the top of the window, in the layout's flow: it pushes the screen below it down
 * rather than lying over its controls, and its surface is opaque.
 */
export function SessionOnlyNotice({ sessionOnly, onDismiss }: SessionOnlyNoticeProps) {
  return (
    <div className="session-only-notice">
      <InlineNotice
        tone="warning"
        role="alert"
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
