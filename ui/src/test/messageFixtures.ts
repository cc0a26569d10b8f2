// Message records for the inspector's tests.
import type { CachedMessage, QueueRecord, StagedAction } from '../bridge/records';

export const QUEUE: QueueRecord = {
  id: 'q-orders',
  name: 'orders',
  url: 'https://sqs.eu-west-1.amazonaws.com/123456789012/orders',
  region: 'eu-west-1',
  queue_type: 'Standard',
  approximate_message_count: 3,
  visibility_timeout: 30,
  message_retention_period: 345600,
  dead_letter_queue: null,
  queue_arn: 'arn:aws:sqs:eu-west-1:123456789012:orders',
};

export const OTHER_QUEUE: QueueRecord = { ...QUEUE, id: 'q-billing', name: 'billing', url: `${QUEUE.url}-billing` };

export function message(messageId: string, overrides: Partial<CachedMessage> = {}): CachedMessage {
  return {
    id: `row-${messageId}`,
    queue_id: QUEUE.id,
    queue_name: QUEUE.name,
    message_id: messageId,
    receipt_handle: `rh-${messageId}`,
    body: '{"order":1}',
    system_attributes: {},
    message_attributes: {},
    attributes: { SenderId: 'AIDAEXAMPLE', ApproximateFirstReceiveTimestamp: '1767225600000' },
    sent_timestamp: '2026-01-01T00:00:00Z',
    approximate_receive_count: 1,
    cached_at: '2026-01-01T00:00:05Z',
    resolved_body: null,
    external_payload_ref: null,
    external_payload_status: 'none',
    external_payload_size_bytes: null,
    external_payload_error: null,
    external_payload_not_utf8: false,
    ...overrides,
  };
}

export function stagedEdit(messageId: string, overrides: Partial<StagedAction> = {}): StagedAction {
  return {
    id: `action-${messageId}`,
    queue_id: QUEUE.id,
    message_id: messageId,
    action_type: 'edit_send',
    target_queue_id: null,
    target_queue_url: null,
    target_queue_name: null,
    edited_body: '{"order":2}',
    edited_attributes: null,
    delete_original: false,
    execution_state: 'pending',
    last_status: null,
    last_reason: null,
    updated_at: '2026-01-01T00:01:00Z',
    ...overrides,
  };
}
