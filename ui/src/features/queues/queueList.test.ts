import { describe, expect, it } from 'vitest';
import { deadLetterNames, displayQueueName, groupQueues, mergeListing, mergeSummary, type QueueTypeFilter } from './queueList';
import { queueRecord } from '../../test/queueFixtures';

describe('merging listings and summaries', () => {
  it('keeps a known queue’s hydrated fields, takes the identity fields of the new listing, and drops unlisted URLs', () => {
    const known = queueRecord('orders', { approximate_message_count: 42, dead_letter_queue: 'orders-dlq' });
    const gone = queueRecord('gone');
    const relisted = queueRecord('orders', { id: 'new-id', approximate_message_count: null });
    const fresh = queueRecord('fresh');
    const merged = mergeListing([known, gone], [fresh, relisted]);
    expect(merged).toEqual([fresh, { ...known, id: 'new-id' }]);
    expect(merged[0]).toBe(fresh);
  });

  it('merges an event’s fields that are present and not empty text, nulls included; an unlisted URL changes nothing', () => {
    const listed = [queueRecord('orders', { approximate_message_count: 5, queue_arn: 'arn:old', visibility_timeout: 30 })];
    const summary = { ...queueRecord('orders'), approximate_message_count: 9, queue_arn: '', visibility_timeout: null };
    const merged = mergeSummary(listed, listed[0]!.url, summary);
    expect(merged[0]).toMatchObject({ approximate_message_count: 9, queue_arn: 'arn:old', visibility_timeout: null });
    expect(mergeSummary(listed, 'https://sqs.us-east-1.amazonaws.com/1/other', summary)).toBe(listed);
  });
});

describe('grouping and the dead-letter rule', () => {
  const queues = [
    queueRecord('orders', { dead_letter_queue: 'orders-dlq' }),
    queueRecord('billing.fifo', { queue_type: 'FIFO', dead_letter_queue: 'billing-dlq.fifo' }),
    queueRecord('orders-dlq'),
    queueRecord('billing-dlq.fifo', { queue_type: 'FIFO' }),
    queueRecord('audit'),
  ];
  const deadLetters = deadLetterNames(queues);
  const isDeadLetter = (name: string) => deadLetters.has(name);
  const shape = (filter: QueueTypeFilter, text = '') =>
    groupQueues(queues, text, filter, isDeadLetter).map((group) => [group.label, group.queues.map((q) => q.name)]);

  it.each<[QueueTypeFilter, string, unknown]>([
    ['all', '', [['Standard', ['orders', 'audit']], ['FIFO', ['billing.fifo']], ['Dead-letter', ['orders-dlq', 'billing-dlq.fifo']]]],
    ['standard', '', [['Standard', ['orders', 'audit']], ['Dead-letter', ['orders-dlq']]]],
    ['fifo', '', [['FIFO', ['billing.fifo']], ['Dead-letter', ['billing-dlq.fifo']]]],
    ['dlq', '', [['Dead-letter', ['orders-dlq', 'billing-dlq.fifo']]]],
    ['all', '  ORDERS ', [['Standard', ['orders']], ['Dead-letter', ['orders-dlq']]]],
    ['fifo', 'audit', []],
  ])('type filter %s with text "%s"', (filter, text, expected) => {
    expect(shape(filter, text)).toEqual(expected);
  });
});

describe('display names', () => {
  it.each([
    ['orders-processing-service-events-primary-dlq', 'orders-processing-servic...rimary-dlq'],
    ['ORDERS-PROCESSING-SERVICE-EVENTS-PRIMARY-DLQ', 'ORDERS-PROCESSING-SERVIC...RIMARY-DLQ'],
    ['orders-processing-service-events-primary-xyz', 'orders-processing-service-events-primary-xyz'],
    ['orders-processing-service-events-primary-dlq.fifo', 'orders-processing-service-events-primary-dlq.fifo'],
    ['short-queue-name-that-is-38-chars--dlq', 'short-queue-name-that-is-38-chars--dlq'],
  ])('%s is shown as %s', (name, shown) => {
    expect(displayQueueName(name)).toBe(shown);
  });

  it('shortens a 44-character dead-letter name to 37 characters', () => {
    expect(displayQueueName('orders-processing-service-events-primary-dlq')).toHaveLength(37);
  });
});
