// The notice that the connection in use was not saved, so it holds until Ombrel closes, with the
// core's reason (a custom endpoint, which is never remembered, or a secret the system keyring did
// not store), and what the next start uses: the connection saved before, when it is still saved,
// or none. It stays until the user dismisses it or a later save replaces it.
import type { SessionOnlyConnection } from '../../bridge/records';
import { WindowNotice } from '../../components/ui/WindowNotice';

export const SESSION_ONLY_TITLE = 'Connected for this session only';

export const sessionOnlyText = (sessionOnly: SessionOnlyConnection) =>
  sessionOnly.saved_connection_stays
    ? `This connection holds until Ombrel closes, and the next start uses the connection saved before it: ${sessionOnly.reason}.`
    : `The connection was not saved and will be gone when Ombrel closes: ${sessionOnly.reason}.`;

export interface SessionOnlyNoticeProps {
  sessionOnly: SessionOnlyConnection;
  onDismiss(): void;
}

/** A banner across the top of the window (WindowNotice). */
export function SessionOnlyNotice({ sessionOnly, onDismiss }: SessionOnlyNoticeProps) {
  return (
    <WindowNotice
      title={SESSION_ONLY_TITLE}
      description={sessionOnlyText(sessionOnly)}
      dismissLabel="Dismiss session-only notice"
      onDismiss={onDismiss}
    />
  );
}
