import { describe, expect, it } from 'vitest';
import { messageCountText, processingTimeText, retentionText } from './settingsText';

describe('queue settings texts', () => {
  it.each([
    [30, '30 seconds'],
    [60, '1 minute'],
    [120, '2 minutes'],
    [90, '1m 30s'],
    [1, '1 second'],
    [0, 'N/A'],
    [null, 'N/A'],
    [59, '59 seconds'],
    [3605, '60m 5s'],
  ])('processing time of %s seconds reads %s', (seconds, text) => {
    expect(processingTimeText(seconds)).toBe(text);
  });

  it.each([
    [4, '4 days'],
    [1, '1 day'],
    [0, 'N/A'],
    [null, 'N/A'],
  ])('message lifetime of %s days reads %s', (days, text) => {
    expect(retentionText(days)).toBe(text);
  });

  it.each([
    [12500, '12,500'],
    [0, '0'],
    [null, 'N/A'],
  ])('visible messages %s read %s in English', (count, text) => {
    expect(messageCountText(count, 'en-US')).toBe(text);
  });
});
