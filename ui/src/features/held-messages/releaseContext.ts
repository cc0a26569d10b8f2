// What the release provider shares with the page: the asking (stable for the page's life) and the
// held status (a new value only when a count changes), in two contexts so that a change of the
// held counts redraws only the elements that show them.
import { createContext } from 'react';
import type { CleanupAction, HeldMessageStatus } from '../../bridge/records';

export type ReleaseAnswer = 'confirmed' | 'declined' | 'not_needed';

export interface ReleaseConfirmationApi {
  /** Asks whether the held messages may be released for `action` and resolves to the answer. */
  request(action: CleanupAction): Promise<ReleaseAnswer>;
  /**
   * The command that was to release the messages after a "confirmed" answer was refused: the
   * dialog leaves its progress mode and closes, and the caller shows its own error. Nothing
   * happens when no dialog is in progress mode.
   */
  reportRefused(): void;
}

export const ReleaseConfirmationContext = createContext<ReleaseConfirmationApi | null>(null);

export const HeldStatusContext = createContext<HeldMessageStatus | null>(null);
