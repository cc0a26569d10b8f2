import { describe, expect, it } from 'vitest';
import { counted, formatBytes, formatDateTime, plural } from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.00 MB'],
    [262144 * 10, '2.50 MB'],
    [1073741824, '1.00 GB'],
    [5 * 1073741824, '5.00 GB'],
    [null, ''],
    [undefined, ''],
    [Number.NaN, ''],
    [Number.POSITIVE_INFINITY, ''],
  ])('%s gives "%s"', (value, expected) => {
    expect(formatBytes(value)).toBe(expected);
  });
});

describe('formatDateTime', () => {
  it('writes the short month, the day and two-digit hour, minute and second', () => {
    const date = new Date(2026, 2, 5, 7, 4, 9);
    const expected = new Intl.DateTimeFormat(undefined, {
      month: 'short',
      day: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
    }).format(date);
    expect(formatDateTime(date)).toBe(expected);
    expect(formatDateTime(date.toISOString())).toBe(expected);
    expect(formatDateTime(date.getTime())).toBe(expected);
  });

  it.each([null, undefined, '', 'not a date'])('%s gives no text', (value) => {
    expect(formatDateTime(value)).toBe('');
  });
});

describe('counted', () => {
  it.each([
    [0, '0 messages'],
    [1, '1 message'],
    [2, '2 messages'],
    [1204, `${(1204).toLocaleString()} messages`],
  ])('%s gives "%s"', (count, expected) => {
    expect(counted(count, 'message', 'messages')).toBe(expected);
  });

  it('picks the noun alone through plural', () => {
    expect([0, 1, 2].map((count) => plural(count, 'queue', 'queues'))).toEqual(['queues', 'queue', 'queues']);
  });
});
