// The window of rows a virtual list renders: the rows in view and a few on either side, with the
// heights of the empty spacers that stand for the rows above and below it. Every row has the same
// height, so the window needs no measurement of rows.

/** Rows rendered above and below the viewport. */
export const OVERSCAN = 8;

export interface VirtualWindow {
  /** First rendered row. */
  start: number;
  /** One past the last rendered row. */
  end: number;
  /** Heights of the empty spacers above and below the rendered rows. */
  before: number;
  after: number;
}

export function virtualWindow(offset: number, viewportHeight: number, rowCount: number, rowHeight: number): VirtualWindow {
  if (rowCount <= 0) return { start: 0, end: 0, before: 0, after: 0 };
  const start = Math.min(rowCount, Math.max(0, Math.floor(offset / rowHeight) - OVERSCAN));
  const end = Math.max(start, Math.min(rowCount, Math.ceil((offset + viewportHeight) / rowHeight) + OVERSCAN));
  return { start, end, before: start * rowHeight, after: (rowCount - end) * rowHeight };
}
