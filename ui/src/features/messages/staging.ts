// What the message list uses of the staging controller, and how a staged action type is shown.
// The controller itself lives with the staged workspace; this declares the slot it fills.
import type { CachedMessage, StagedAction, StagedActionType } from '../../bridge/records';

export interface Staging {
  stagedByMessageId: Map<string, StagedAction>; // of the selected queue
  stagedCountByQueueId: Record<string, number>;
  stageSingleAction?(type: 'delete' | 'send', messageId: string): void;
  stageSelected?(type: 'delete' | 'send'): void;
  stageEditSend?(detail: CachedMessage): void;
  removeAction?(action: StagedAction): void;
  refresh(): Promise<void>;
}

/** The type's own label (the "& Delete" variants are not shown in the list). */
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
