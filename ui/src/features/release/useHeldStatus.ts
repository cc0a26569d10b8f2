// The number of messages (and queues) the program holds in flight: read once, then followed
// through "held-messages-changed". Only inside the desktop shell; in a browser it stays at zero.
import { useEffect, useRef, useState } from 'react';
import { getReleaseStatus } from '../../bridge/commands';
import { HELD_MESSAGES_CHANGED_EVENT } from '../../bridge/events';
import type { HeldMessageStatus } from '../../bridge/records';
import { isInsideShell } from '../../bridge/transport';
import { useEventSubscription } from '../../hooks/useEventSubscription';

const NOTHING_HELD: HeldMessageStatus = { message_count: 0, queue_count: 0 };

function readHeld(value: unknown): HeldMessageStatus | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const { message_count, queue_count } = value as Record<string, unknown>;
  if (typeof message_count !== 'number' || typeof queue_count !== 'number') return undefined;
  return { message_count, queue_count };
}

export function useHeldStatus(): HeldMessageStatus {
  const [held, setHeld] = useState<HeldMessageStatus>(NOTHING_HELD);
  const eventSeen = useRef(false);
  const insideShell = isInsideShell();

  // An unchanged report keeps the same object, so that nothing redraws.
  const apply = (next: HeldMessageStatus | undefined) => {
    if (!next) return;
    setHeld((current) =>
      current.message_count === next.message_count && current.queue_count === next.queue_count ? current : next,
    );
  };

  useEventSubscription<unknown>(
    HELD_MESSAGES_CHANGED_EVENT,
    (payload) => {
      eventSeen.current = true;
      apply(readHeld(payload));
    },
    'Failed to listen for held message changes:',
    insideShell,
  );

  useEffect(() => {
    if (!insideShell) return;
    let active = true;
    getReleaseStatus().then(
      (status) => {
        // A change reported meanwhile is newer than this answer.
        if (active && !eventSeen.current) apply(readHeld(status?.held));
      },
      (refusal: unknown) => console.error('Failed to read the release status:', refusal),
    );
    return () => {
      active = false;
    };
  }, [insideShell]);

  return held;
}
