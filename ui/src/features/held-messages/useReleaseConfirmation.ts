// Asking before giving up held messages: `ReleaseConfirmationProvider` (around the whole page) asks
// in its dialog, and every element that gives up held messages asks through it.
import { useContext } from 'react';
import { getReleaseConfirmation } from '../../bridge/commands';
import type { CleanupAction, ReleaseConfirmation } from '../../bridge/records';
import { ReleaseConfirmationContext, type ReleaseConfirmationApi } from './releaseContext';

export type { ReleaseAnswer, ReleaseConfirmationApi } from './releaseContext';

/**
 * The confirmation the core asks for `action`, or null when no question is needed: nothing is
 * held, or the check failed (logged), in which case the action goes on.
 */
export async function releaseConfirmationFor(action: CleanupAction): Promise<ReleaseConfirmation | null> {
  try {
    const confirmation = await getReleaseConfirmation(action);
    return confirmation?.required === true ? confirmation : null;
  } catch (refusal) {
    console.error('Failed to check for in-flight messages:', refusal);
    return null;
  }
}

/** The release asking of the page; the same object for the page's whole life. */
export function useReleaseConfirmation(): ReleaseConfirmationApi {
  const api = useContext(ReleaseConfirmationContext);
  if (!api) throw new Error('useReleaseConfirmation must be used inside ReleaseConfirmationProvider');
  return api;
}
