// How a staged action type is shown wherever staged actions are marked (list rows, menus, panels).
import type { StagedActionType } from '../../bridge/records';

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
