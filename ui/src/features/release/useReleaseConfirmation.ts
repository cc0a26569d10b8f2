// Asking before giving up held messages. Inside `ReleaseConfirmationProvider` (the whole page) the
// provider's dialog asks; an element rendered without the provider (a screen tested on its own)
// asks through the native confirmation box instead. The answer has the same three forms either way.
import { useContext } from 'react';
import { getReleaseConfirmation } from '../../bridge/commands';
import type { CleanupAction, ReleaseConfirmation } from '../../bridge/records';
import { requestConfirmation } from '../../lib/confirm';
import { ReleaseConfirmationContext, type ReleaseAnswer, type ReleaseConfirmationApi } from './releaseContext';
import { releaseQuestion } from './releaseText';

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

/** Asks through the native box whether the held messages may be released for `action`. */
export async function requestReleaseConfirmation(action: CleanupAction): Promise<ReleaseAnswer> {
  const confirmation = await releaseConfirmationFor(action);
  if (!confirmation) return 'not_needed';
  const question = releaseQuestion(action, confirmation);
  const confirmed = await requestConfirmation(question.message, { title: question.title, okLabel: question.okLabel });
  return confirmed ? 'confirmed' : 'declined';
}

const NATIVE_RELEASE_CONFIRMATION: ReleaseConfirmationApi = {
  request: requestReleaseConfirmation,
  // The native box closes when answered: there is no progress to leave.
  reportRefused: () => undefined,
};

/** The release asking of the page; the same object for the page's whole life. */
export function useReleaseConfirmation(): ReleaseConfirmationApi {
  return useContext(ReleaseConfirmationContext) ?? NATIVE_RELEASE_CONFIRMATION;
}
