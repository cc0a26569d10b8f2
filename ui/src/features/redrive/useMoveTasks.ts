// The redrive tasks of one source queue: read at once and every 3 s while polling is on, and on
// demand after a start or a cancel. A reading that an earlier one overtakes, or that arrives after
// polling stopped or the source changed, is dropped.
import { useCallback, useEffect, useRef, useState } from 'react';
import { listMessageMoveTasks } from '../../bridge/commands';
import type { MessageMoveTask } from '../../bridge/records';
import { refusalMessage } from '../../lib/errors';

export const TASK_POLL_INTERVAL_MS = 3_000;
const TASK_LIST_ERROR = 'Failed to check for a running redrive task.';

export interface MoveTasks {
  tasks: MessageMoveTask[];
  error: string | null;
  /** Reads the task list again; resolves once its result is applied or dropped. */
  refresh(): Promise<void>;
}

/**
 * `sessionKey` names one opening of the dialog for one source; a new key forgets the tasks.
 * `polling` turns the 3 s reading on and off; `refresh` works while the session lasts.
 */
export function useMoveTasks(sourceQueueId: string, sessionKey: string | null, polling: boolean): MoveTasks {
  const [state, setState] = useState<{ key: string | null; tasks: MessageMoveTask[]; error: string | null }>({
    key: sessionKey,
    tasks: [],
    error: null,
  });
  if (state.key !== sessionKey) setState({ key: sessionKey, tasks: [], error: null });

  // Every reading takes a number; only a reading newer than the last one applied, made in the
  // current session, changes the state.
  const session = useRef<{ key: string | null; issued: number; applied: number }>({ key: null, issued: 0, applied: 0 });
  useEffect(() => {
    session.current = { key: sessionKey, issued: 0, applied: 0 };
    // Closing or a new source ends the session, so an answer still on its way is dropped.
    return () => {
      session.current = { key: null, issued: 0, applied: 0 };
    };
  }, [sessionKey]);

  const read = useCallback(async () => {
    const current = session.current;
    if (current.key === null) return;
    const number = ++current.issued;
    const apply = (change: { tasks?: MessageMoveTask[]; error: string | null }) => {
      if (session.current !== current || number <= current.applied) return;
      current.applied = number;
      setState((previous) => (previous.key === current.key ? { ...previous, ...change } : previous));
    };
    try {
      const tasks = await listMessageMoveTasks(sourceQueueId);
      apply({ tasks, error: null });
    } catch (refusal) {
      console.error('Failed to list message move tasks:', refusal);
      apply({ error: refusalMessage(refusal, TASK_LIST_ERROR) });
    }
  }, [sourceQueueId]);

  useEffect(() => {
    if (!polling || sessionKey === null) return;
    void read();
    const timer = setInterval(() => void read(), TASK_POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [polling, sessionKey, read]);

  const shown = state.key === sessionKey ? state : { tasks: [], error: null };
  return { tasks: shown.tasks, error: shown.error, refresh: read };
}
