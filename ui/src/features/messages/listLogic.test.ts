import { describe, expect, it } from 'vitest';
import { rowMenuAnchorBelow, rowMenuPlacement, virtualWindow } from './listGeometry';
import { relativeTime } from './relativeTime';
import { mergePage } from './useRowQuery';
import { summary } from './testSupport';

describe('virtual window', () => {
  it.each([
    // offset, viewport, rows → start, end, spacer above, spacer below
    [0, 336, 0, 0, 0, 0, 0],
    [0, 336, 5, 0, 5, 0, 0],
    [0, 336, 100, 0, 16, 0, 84 * 42],
    [420, 336, 100, 2, 26, 84, 74 * 42],
    [421, 336, 100, 2, 27, 84, 73 * 42],
    [41 * 42, 336, 50, 33, 50, 33 * 42, 0],
    [4_199_580, 840, 100_000, 99_982, 100_000, 99_982 * 42, 0],
  ])('offset %i, height %i, %i rows', (offset, height, rows, start, end, before, after) => {
    expect(virtualWindow(offset, height, rows)).toEqual({ start, end, before, after });
  });
});

describe('row menu placement', () => {
  it.each([
    // anchor x, y in a 1000 × 700 window → left, top
    [100, 100, 100, 100],
    [990, 100, 772, 100],
    [100, 690, 100, 464],
    [-40, -5, 8, 8],
  ])('anchor (%i, %i)', (x, y, left, top) => {
    expect(rowMenuPlacement(x, y, 1000, 700)).toEqual({ left, top });
  });

  it('never leaves less than 8 px in a window smaller than the menu', () => {
    expect(rowMenuPlacement(50, 50, 200, 200)).toEqual({ left: 8, top: 8 });
  });

  it('opens below the "More actions" button, its right edge 216 px left of the anchor', () => {
    expect(rowMenuAnchorBelow({ right: 900, bottom: 300 })).toEqual({ x: 684, y: 306 });
  });
});

describe('relative time', () => {
  const now = Date.parse('2025-03-01T12:00:00.000Z');
  const ago = (ms: number) => new Date(now - ms).toISOString();
  it.each([
    [null, 'not yet'],
    [undefined, 'not yet'],
    [ago(-60_000), 'just now'],
    [ago(4_400), 'just now'],
    [ago(4_600), '5s ago'],
    [ago(59_400), '59s ago'],
    [ago(59_600), '1m ago'],
    [ago(3_599_000), '59m ago'],
    [ago(3_600_000), '1h ago'],
    [ago(86_399_000), '23h ago'],
    [ago(3 * 86_400_000), '3d ago'],
  ])('%s → %s', (time, text) => {
    expect(relativeTime(time, now)).toBe(text);
  });
});

describe('page merging', () => {
  it('replaces rows already loaded where they stand and appends the new ones in answer order', () => {
    const loaded = [summary('a'), summary('b'), summary('c')];
    const renewed = { ...summary('b'), preview_text: 'renewed' };
    const merged = mergePage(loaded, [summary('d'), renewed, summary('e')]);
    expect(merged.map((row) => row.message_id)).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(merged[1]).toBe(renewed);
    expect(loaded[1]?.preview_text).toBe('body of b');
  });
});
