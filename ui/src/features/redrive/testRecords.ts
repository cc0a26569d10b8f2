// Records shared by the redrive tests.
import type { MessageMoveTask, QueueRecord } from '../../bridge/records';
import { queue } from '../../test/connectionFixtures';

export const fifoQueue = (name: string): QueueRecord => ({ ...queue(name), queue_type: 'FIFO' });

/** A queue as the queue-details command answers it, with its ARN. */
export const detailed = (record: QueueRecord): QueueRecord => ({
  ...record,
  queue_arn: `arn:aws:sqs:${record.region}:000000000000:${record.name}`,
  policy_json: null,
});

export const moveTask = (status: string, change: Partial<MessageMoveTask> = {}): MessageMoveTask => ({
  task_handle: `handle-${status}`,
  status,
  source_arn: null,
  destination_arn: null,
  max_number_of_messages_per_second: null,
  approximate_number_of_messages_moved: 0,
  approximate_number_of_messages_to_move: null,
  failure_reason: null,
  started_timestamp: null,
  ...change,
});
