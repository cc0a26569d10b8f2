// A staging slot for the tests of the screens that read it: nothing staged, and only the
// operations a test gives.
import type { StagedAction } from '../bridge/records';
import type { Staging } from '../features/staging';

export function stagingWith(patch: Partial<Staging> = {}): Staging {
  return {
    stagedActions: [],
    stagedByMessageId: new Map(),
    stagedCountByQueueId: {},
    refresh: async () => undefined,
    ...patch,
  };
}

/** A pending delete of `messageId` staged on `queueId`, with the given changes. */
export function stagedAction(queueId: string, messageId: string, overrides: Partial<StagedAction> = {}): StagedAction {
  return {
    id: `${queueId}/${messageId}`,
    queue_id: queueId,
    message_id: messageId,
    action_type: 'delete',
    target_queue_id: null,
    target_queue_url: null,
    target_queue_name: null,
    edited_body: null,
    edited_attributes: null,
    delete_original: false,
    execution_state: 'pending',
    last_status: null,
    last_reason: null,
    updated_at: '2024-01-01T00:00:00Z',
    ...overrides,
  };
}
