// The staging slot that the inspector's header actions call into. The workspace fills it from the
// staging controller; an operation that is absent is not available yet, and its button is shown
// disabled.
import type { CachedMessage, StagedAction } from '../../bridge/records';

export interface Staging {
  stagedByMessageId: Map<string, StagedAction>;
  stagedCountByQueueId: Record<string, number>;
  stageSingleAction?(type: 'delete' | 'send', messageId: string): void;
  stageSelected?(type: 'delete' | 'send'): void;
  stageEditSend?(detail: CachedMessage): void;
  removeAction?(action: StagedAction): void;
  refresh(): Promise<void>;
}
