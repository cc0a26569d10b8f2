// Changing the region: the held messages are released first (after the user's confirmation when
// any are held), then the queue list is emptied and the new region connects again.
import { useCallback } from 'react';
import { releaseHeldMessages } from '../../bridge/commands';
import { fixedFailureText } from '../../lib/errors';
import { useReleaseConfirmation } from '../held-messages';
import type { QueueListing } from './useQueueListing';
import type { SavedChoice } from './useSavedChoice';

export const RELEASE_FAILED_TEXT = 'Unable to release held messages.';

export function useRegionSwitch(
  choice: Pick<SavedChoice, 'configRef' | 'regionRef' | 'setRegion'>,
  listing: Pick<QueueListing, 'setAvailableQueues' | 'setIsLoadingQueues' | 'setQueueListError'>,
  isMounted: () => boolean,
): (region: string) => Promise<void> {
  const release = useReleaseConfirmation();
  const { configRef, regionRef, setRegion } = choice;
  const { setAvailableQueues, setIsLoadingQueues, setQueueListError } = listing;
  return useCallback(
    async (region: string) => {
      if (region === regionRef.current) return;
      const answer = await release.request({ kind: 'switch_identity' });
      if (answer === 'declined') return;
      try {
        await releaseHeldMessages();
      } catch (refusal) {
        console.error('Failed to release held messages before changing region:', refusal);
        // The release dialog waits in its progress view for this release: let it go first.
        if (answer === 'confirmed') release.reportRefused();
        if (isMounted()) setQueueListError(fixedFailureText(refusal, RELEASE_FAILED_TEXT));
        return;
      }
      if (!isMounted()) return;
      setAvailableQueues([]);
      setQueueListError(null);
      if (configRef.current) setIsLoadingQueues(true);
      setRegion(region);
    },
    [release, configRef, regionRef, setRegion, setAvailableQueues, setIsLoadingQueues, setQueueListError, isMounted],
  );
}
