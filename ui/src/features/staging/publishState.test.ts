import { describe, expect, it } from 'vitest';
import { failedLinkName, progressPercent, publishedHeading, publishStatus } from './publishState';

describe('publish results', () => {
  it.each([
    [1, 0, 'success'],
    [0, 0, 'success'],
    [0, 3, 'failed'],
    [2, 1, 'partial'],
  ] as const)('%i published and %i failed is "%s"', (success, failed, status) => {
    expect(publishStatus({ success, failed })).toBe(status);
  });

  it('counts messages in the singular only for one', () => {
    expect([0, 1, 1200].map(publishedHeading)).toEqual(['0 messages published', '1 message published', '1,200 messages published']);
    expect([1, 2].map(failedLinkName)).toEqual([
      'View 1 failed message in staged actions',
      'View 2 failed messages in staged actions',
    ]);
  });

  it.each([
    [1, 3, 33],
    [2, 3, 67],
    [3, 3, 100],
    [0, 0, 0],
    [5, 0, 0],
  ])('progress %i of %i is %i%%', (completed, total, percent) => {
    expect(progressPercent({ completed, total })).toBe(percent);
  });
});
