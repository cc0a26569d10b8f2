// A purge that deleted the local data but could not delete the connection's secret from the system
// keyring (the core deletes it at its next start that reaches the keyring, unless it stays: the
// purge could not tell which items were the data folder's). The page reloads after a
// purge, so the answer is kept in the tab's session storage across the reload and shown once the
// page has started again.
import type { SecretLeftInKeyring } from '../../bridge/records';

const STORAGE_KEY = 'ombrel.secretLeftInKeyring';

export const SECRET_LEFT_TITLE = 'Connection secret still in the system keyring';

export const secretLeftText = (left: SecretLeftInKeyring) =>
  `The local data was deleted, but the connection's secret is still in the system keyring (${left.reason}).` +
  (left.stays ? '' : ' Ombrel removes it at its next start that can reach the keyring.');

/** Keeps the purge's answer for the page that the reload starts. */
export function keepSecretLeftInKeyring(left: SecretLeftInKeyring): void {
  try {
    window.sessionStorage.setItem(STORAGE_KEY, JSON.stringify(left));
  } catch (refusal) {
    console.error('Failed to keep the notice of the secret left in the keyring:', refusal);
  }
}

/** The answer kept by the purge before the reload, if any. */
export function readSecretLeftInKeyring(): SecretLeftInKeyring | null {
  try {
    const kept = window.sessionStorage.getItem(STORAGE_KEY);
    const parsed: unknown = kept === null ? null : JSON.parse(kept);
    if (typeof parsed === 'object' && parsed !== null && typeof (parsed as { reason?: unknown }).reason === 'string') {
      // A later removal is said only when the answer said it is owed.
      const kept = parsed as { reason: string; stays?: unknown };
      return { reason: kept.reason, stays: kept.stays !== false };
    }
  } catch {
    // Nothing readable was kept.
  }
  return null;
}

/** Forgets the kept answer: it is shown by the page the reload started, and by no later one. */
export function forgetSecretLeftInKeyring(): void {
  try {
    window.sessionStorage.removeItem(STORAGE_KEY);
  } catch {
    // Nothing to forget.
  }
}
