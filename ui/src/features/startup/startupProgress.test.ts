import { describe, expect, it } from 'vitest';
import type { StartupProgress } from '../../bridge/records';
import { isFurtherAlong, updatePercent } from './useStartupProgress';
import { migrating, READY } from '../../test/startupFixtures';

describe('start-up progress', () => {
  it.each<[string, StartupProgress | undefined, StartupProgress, boolean]>([
    ['anything over nothing', undefined, migrating(1, 0), true],
    ['a later step', migrating(1, 0.9), migrating(2, null), true],
    ['an earlier step', migrating(2, null), migrating(1, 0.9), false],
    ['more of the same step', migrating(1, 0.25), migrating(1, 0.5), true],
    ['less of the same step', migrating(1, 0.5), migrating(1, 0.25), false],
    ['ready over any step', migrating(2, null), READY, true],
    ['any step over ready', READY, migrating(1, 0), false],
  ])('takes %s', (_case, current, next, expected) => {
    expect(isFurtherAlong(current, next)).toBe(expected);
  });

  it.each<[StartupProgress, number]>([
    [migrating(1, 0), 0],
    [migrating(1, 0.5), 25],
    [migrating(2, null), 50],
    [{ ...migrating(2, 1), steps: 2 }, 100],
  ])('counts the whole update done so far', (progress, percent) => {
    expect(updatePercent(progress)).toBe(percent);
  });
});
