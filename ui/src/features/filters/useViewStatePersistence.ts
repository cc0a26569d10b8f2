// The view state's store: the selected queue's saved state read when the queue is selected (and
// when the queue list is reloaded while it stays selected), an answer that a newer read overtook
// dropped; and every change saved 400 ms after the last one, unless the store already holds it.
// The read of a queue being selected may be asked early, in the selection itself.
import { useCallback, useEffect, useRef, type Dispatch, type SetStateAction } from 'react';
import { getQueueUiState, saveQueueUiState } from '../../bridge/commands';
import type { QueueRecord, QueueUiState } from '../../bridge/records';
import { useEarlyAnswer } from '../../hooks/useEarlyAnswer';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { useStableObject } from '../../hooks/useStableObject';
import { membersFromSaved, saveKey, saveRequest, type Members, type SavedMembers } from './viewStateRecords';

export const VIEW_STATE_SAVE_DELAY_MS = 400;

export interface ViewStatePersistenceArgs {
  selectedQueueId: string | null;
  /** The queue list the queue was chosen from; a new list loads the saved state again. */
  queueListing: readonly QueueRecord[] | undefined;
  members: Members;
  setMembers: Dispatch<SetStateAction<Members>>;
  uiStateReadyQueueId: string | null;
  setUiStateReadyQueueId(queueId: string | null): void;
  /** Back to the start values, before any saved state is applied. */
  resetWorkspaceSession(): void;
}

/** Reads the saved state of a queue being selected, before the selection's render. */
export type ReadSavedStateEarly = (queueId: string) => void;

export function useViewStatePersistence(args: ViewStatePersistenceArgs): ReadSavedStateEarly {
  const { selectedQueueId, queueListing, members, setMembers } = args;
  const { uiStateReadyQueueId, setUiStateReadyQueueId, resetWorkspaceSession } = args;
  // Follow the selected queue: reset on a new id, load the saved state on a new id or a new list;
  // an answer that arrives after either changed again is ignored.
  const loadedQueueId = useRef<string | null>(null);
  const loads = useLatestRequest();
  const early = useEarlyAnswer<QueueUiState | null>();
  // What the store holds for the queue, as a save request: a state just read (once its selection is
  // restored) or just saved is not written again, since a write waits for the reads running in the
  // store.
  const stored = useRef<{ queueId: string | null; keys: Set<string> }>({ queueId: null, keys: new Set() });
  useEffect(() => {
    const load = loads.begin();
    if (selectedQueueId === null) {
      loadedQueueId.current = null;
      resetWorkspaceSession();
      return;
    }
    if (loadedQueueId.current !== selectedQueueId) {
      loadedQueueId.current = selectedQueueId;
      resetWorkspaceSession();
    }
    setUiStateReadyQueueId(null);
    const queueId = selectedQueueId;
    (early.take(queueId, queueId)?.answer ?? getQueueUiState(queueId)).then(
      (saved) => {
        if (!loads.isLatest(load)) return;
        const restored = membersFromSaved(saved ?? null);
        stored.current = {
          queueId,
          keys:
            saved === null || saved === undefined
              ? new Set()
              : new Set([saveKey(saveRequest(queueId, { ...restored, selectedMessageId: restored.restoringSelectedMessageId }))]),
        };
        setMembers(restored);
        setUiStateReadyQueueId(queueId);
      },
      (error: unknown) => {
        if (!loads.isLatest(load)) return;
        console.error('Failed to load queue UI state:', error);
        setUiStateReadyQueueId(queueId);
      },
    );
  }, [selectedQueueId, queueListing, resetWorkspaceSession, loads, early, setMembers, setUiStateReadyQueueId]);

  // Save 400 ms after the last change while the queue's state is applied; a queue change or a
  // state that is not applied yet cancels the pending save. The restore marker is not saved; every
  // other member is.
  const { restoringSelectedMessageId: _notSaved, ...memberValues } = members;
  const savedMembers = useStableObject<SavedMembers>(memberValues);
  useEffect(() => {
    if (selectedQueueId === null || uiStateReadyQueueId !== selectedQueueId) return;
    const request = saveRequest(selectedQueueId, savedMembers);
    const key = saveKey(request);
    if (stored.current.queueId === selectedQueueId && stored.current.keys.has(key)) return;
    const timer = setTimeout(() => {
      saveQueueUiState(request).then(
        () => {
          if (stored.current.queueId === request.queue_id) stored.current = { queueId: request.queue_id, keys: new Set([key]) };
        },
        (error: unknown) => console.error('Failed to save queue UI state:', error),
      );
    }, VIEW_STATE_SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [selectedQueueId, uiStateReadyQueueId, savedMembers]);

  return useCallback((queueId: string) => early.keep(queueId, queueId, getQueueUiState(queueId)), [early]);
}
