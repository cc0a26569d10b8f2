// How a staged action type is shown wherever staged actions are marked (list rows, menus, panels).
import type { StagedAction, StagedActionType } from '../../bridge/records';

/** The type's own label (the "& Delete" variants are not shown). */
export const STAGED_TYPE_LABEL: Record<StagedActionType, string> = {
  delete: 'Delete',
  send: 'Send',
  edit_send: 'Edit & Send',
};

/** The marker dot's colour by action type. */
export const STAGED_DOT_CLASS: Record<StagedActionType, string> = {
  delete: 'bg-accent-danger',
  send: 'bg-accent',
  edit_send: 'bg-accent-warning',
};

/** The order in which per-type summaries list the action types. */
export const STAGED_TYPE_ORDER: readonly StagedActionType[] = ['delete', 'send', 'edit_send'];

const DELETE_ORIGINAL_LABEL: Record<StagedActionType, string> = {
  delete: 'Delete',
  send: 'Send & Delete',
  edit_send: 'Edit, Send & Delete',
};

type Labelled = Pick<StagedAction, 'action_type' | 'delete_original'>;

/** The action's label: its type's, with "& Delete" when the original is deleted after the send. */
export function actionLabel(action: Labelled): string {
  return (action.delete_original ? DELETE_ORIGINAL_LABEL : STAGED_TYPE_LABEL)[action.action_type];
}

/** The distinct action labels of a group, in order of first appearance, joined by " / ". */
export function groupLabel(actions: readonly Labelled[]): string {
  return [...new Set(actions.map(actionLabel))].join(' / ');
}

export interface TypeSummary {
  type: StagedActionType;
  count: number;
  label: string;
}

/** One entry per action type that has actions, in the order delete, send, edit and send. */
export function summarizeByType(actions: readonly Labelled[]): TypeSummary[] {
  return STAGED_TYPE_ORDER.flatMap((type) => {
    const ofType = actions.filter((action) => action.action_type === type);
    return ofType.length === 0 ? [] : [{ type, count: ofType.length, label: groupLabel(ofType) }];
  });
}

export type ChipTone = 'danger' | 'warning';

export interface StateChip {
  text: string;
  tone: ChipTone;
}

/** The chip of the last publish attempt: present when it did not succeed. */
export function lastStatusChip(action: Pick<StagedAction, 'last_status'>): StateChip | null {
  const status = action.last_status;
  if (status === null || status === undefined || status === 'success') return null;
  return { text: status, tone: status === 'failed' ? 'danger' : 'warning' };
}

/** The chip of the execution state: present for every state but "pending". */
export function executionStateChip(action: Pick<StagedAction, 'execution_state'>): StateChip | null {
  const state = action.execution_state;
  if (state === 'pending') return null;
  return { text: state.replaceAll('_', ' '), tone: state === 'outcome_unknown' ? 'danger' : 'warning' };
}

/**
 * The row's two chips: the last attempt's, and the execution state's unless it says the same (a
 * failed action is both last_status "failed" and execution_state "failed").
 */
export function rowChips(action: Pick<StagedAction, 'last_status' | 'execution_state'>): { last: StateChip | null; state: StateChip | null } {
  const last = lastStatusChip(action);
  const state = executionStateChip(action);
  return { last, state: state !== null && state.text === last?.text ? null : state };
}

// The publish run's reason when it holds no usable receipt for the message (the program was
// restarted, or the receipt ran out): only a new receive gives one.
const NO_LIVE_RECEIPT = 'No valid live receipt handle is available';

/** What the user can do about a failed action's reason, when there is something to say. */
export function failureAdvice(action: Pick<StagedAction, 'last_status' | 'last_reason'>): string | null {
  if (action.last_status !== 'failed' || !action.last_reason?.startsWith(NO_LIVE_RECEIPT)) return null;
  return 'Fetch the message again, then publish.';
}

/** The send went through but the original's delete is still owed. */
export function owesDelete(action: Pick<StagedAction, 'execution_state' | 'action_type' | 'delete_original'>): boolean {
  const waiting = action.execution_state === 'send_confirmed' || action.execution_state === 'delete_pending';
  return waiting && (action.action_type === 'delete' || action.delete_original);
}
