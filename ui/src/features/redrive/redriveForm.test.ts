import { describe, expect, it } from 'vitest';
import { queue } from '../../test/connectionFixtures';
import {
  destinationOptions,
  destinationQueues,
  ORIGINAL_DESTINATION_LABEL,
  parseRate,
  runningTask,
  taskProgressText,
} from './redriveForm';
import { fifoQueue as fifo, moveTask as task } from './testRecords';

describe('the rate field', () => {
  it.each([
    ['', true, null],
    ['   ', true, null],
    ['1', true, 1],
    ['500', true, 500],
    ['42', true, 42],
    ['0', false, null],
    ['501', false, null],
    ['2.5', false, null],
    ['-3', false, null],
    ['abc', false, null],
  ])('reads %j as valid=%s with rate %s', (text, valid, rate) => {
    expect(parseRate(text)).toEqual({ valid, rate });
  });
});

describe('the destination choice', () => {
  const standard = [queue('orders-dlq'), queue('orders'), fifo('jobs.fifo'), queue('billing'), fifo('jobs-dlq.fifo')];

  it.each([
    ['a standard source', queue('orders-dlq'), ['orders', 'billing']],
    ['a FIFO source', fifo('jobs-dlq.fifo'), ['jobs.fifo']],
    ['a source alone of its type', fifo('lonely.fifo'), ['jobs.fifo', 'jobs-dlq.fifo']],
  ])('offers %s the other queues of its type in listed order', (_, source, names) => {
    expect(destinationQueues(source, standard).map((record) => record.name)).toEqual(names);
  });

  it('puts the original sources first, then each queue by name keyed by its id', () => {
    expect(destinationOptions([queue('orders'), queue('billing')])).toEqual([
      { key: 'original', label: ORIGINAL_DESTINATION_LABEL },
      { key: 'id-orders', label: 'orders' },
      { key: 'id-billing', label: 'billing' },
    ]);
  });
});

describe('the running task', () => {
  it.each([
    [[], null],
    [[task('COMPLETED'), task('FAILED'), task('CANCELLED')], null],
    [[task('COMPLETED'), task('RUNNING'), task('RUNNING', { task_handle: 'second' })], 'handle-RUNNING'],
  ])('is the first task still running', (tasks, handle) => {
    expect(runningTask(tasks)?.task_handle ?? null).toBe(handle);
  });

  it.each([
    [task('RUNNING', { approximate_number_of_messages_moved: 3 }), '3 moved'],
    [
      task('RUNNING', { approximate_number_of_messages_moved: 1200, approximate_number_of_messages_to_move: 4000 }),
      `${(1200).toLocaleString()} moved / ${(4000).toLocaleString()} queued at start`,
    ],
  ])('reports its progress', (running, text) => {
    expect(taskProgressText(running)).toBe(text);
  });
});
