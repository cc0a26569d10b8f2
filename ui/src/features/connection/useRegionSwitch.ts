// Changing the region: the held messages are released first (after the user's confirmation when
// any are held), then the queue list is emptied and the new region connects again. A release that
// ran but could not return every message does not keep the user in the region: the switch goes on,
// with a notice of how many messages stay hidden and until when. Only a release that could not run
// keeps the region, with the core's reason in the banner's details.
import { useCallback, useState } from 'react';
import { releaseHeldMessages } from '../../bridge/commands';
import { describeError, fixedFailureText } from '../../lib/errors';
import { counted, formatDateTime } from '../../lib/format';
import { isJsonObject } from '../../lib/json';
import { useReleaseConfirmation } from '../held-messages';
import type { QueueListing } from './useQueueListing';
import type { SavedChoice } from './useSavedChoice';

export const RELEASE_FAILED_TEXT = 'Unable to release held messages.';

// The core refuses "release_held_messages" with an AwsSdk error only when the release ran and left
// messages hidden; its text says how many, the latest moment one of them becomes visible again when
// it knows it, and what the endpoint answered. Any other refusal (the command failed, or never
// reached the core) means the release could not run.
const STAY_HIDDEN =
  /^(\d+) of \d+ held messages could not be returned to their queues; they stay hidden until .*?(?:, at the latest (\S+?))?(?:\. The endpoint answered: (.*))?$/s;

/** What a banner says of messages a release left hidden: how many and until when, and why. */
export interface HeldNotice {
  description: string;
  /** What the endpoint answered, as the core gave it; null when it gave no reason. */
  details: string | null;
}

/** The notice of the core's text for messages a release left hidden. */
export function stayHiddenText(message: string): HeldNotice {
  const match = STAY_HIDDEN.exec(message);
  const messages = match ? counted(Number(match[1]), 'message', 'messages') : 'Some messages';
  const until = match?.[2] ? formatDateTime(match[2]) : 'their visibility timeout ends';
  return {
    description: `${messages} could not be returned to their queues and stay hidden from other consumers until ${until}.`,
    details: match?.[3] ?? null,
  };
}

/** The notice for a release that ran and left messages hidden, or null when it could not run. */
export function stayHiddenNotice(refusal: unknown): HeldNotice | null {
  if (!isJsonObject(refusal) || !isJsonObject(refusal.AwsSdk)) return null;
  const { message } = refusal.AwsSdk;
  return stayHiddenText(typeof message === 'string' ? message : '');
}

export interface RegionSwitch {
  setCurrentRegion(region: string): Promise<void>;
  /** How many messages the last switch's release left hidden, until when and why; null when none. */
  heldNotice: HeldNotice | null;
  dismissHeldNotice(): void;
}

export function useRegionSwitch(
  choice: Pick<SavedChoice, 'configRef' | 'regionRef' | 'setRegion'>,
  listing: Pick<QueueListing, 'setAvailableQueues' | 'setIsLoadingQueues' | 'setQueueListError'>,
  isMounted: () => boolean,
): RegionSwitch {
  const [heldNotice, setHeldNotice] = useState<HeldNotice | null>(null);
  const dismissHeldNotice = useCallback(() => setHeldNotice(null), []);
  const release = useReleaseConfirmation();
  const { configRef, regionRef, setRegion } = choice;
  const { setAvailableQueues, setIsLoadingQueues, setQueueListError } = listing;
  const setCurrentRegion = useCallback(
    async (region: string) => {
      if (region === regionRef.current) return;
      const answer = await release.request({ kind: 'switch_identity' });
      if (answer === 'declined') return;
      let notice: HeldNotice | null = null;
      try {
        await releaseHeldMessages();
      } catch (refusal) {
        console.error('Failed to release held messages before changing region:', refusal);
        // The release dialog waits in its progress view for this release: let it go first.
        if (answer === 'confirmed') release.reportRefused();
        notice = stayHiddenNotice(refusal);
        if (notice === null) {
          if (isMounted()) setQueueListError(fixedFailureText(refusal, RELEASE_FAILED_TEXT), describeError(refusal));
          return;
        }
      }
      if (!isMounted()) return;
      setHeldNotice(notice);
      setAvailableQueues([]);
      setQueueListError(null);
      if (configRef.current) setIsLoadingQueues(true);
      setRegion(region);
    },
    [release, configRef, regionRef, setRegion, setAvailableQueues, setIsLoadingQueues, setQueueListError, isMounted],
  );
  return { setCurrentRegion, heldNotice, dismissHeldNotice };
}
