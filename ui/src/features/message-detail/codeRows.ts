// The rows of a large text in the message detail code views. A large text is drawn as a window of
// rows over it: each line is cut into rows of at most `columns` characters (the pane's width in
// the monospace font), and only the rows in view are rendered. Nothing here copies the text: a
// row is a range of it, found from the offsets of the line starts.

/** Texts longer than this are drawn as a window of rows; shorter ones whole. */
export const LARGE_TEXT_CHARS = 64 * 1024;

/** Texts longer than this are shown as they are, without the coloured pretty form. */
export const PRETTY_TEXT_CHARS = 256 * 1024;

/** The starts of a text's lines (after each line break), the first at 0. */
export function lineStarts(text: string): Int32Array {
  let count = 1;
  for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) count += 1;
  const starts = new Int32Array(count);
  let line = 1;
  for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) {
    starts[line] = at + 1;
    line += 1;
  }
  return starts;
}

export interface CodeRows {
  /** The number of rows. */
  count: number;
  /** The first row of each line; one more entry, the row count, at the end. */
  firstRows: Int32Array;
  starts: Int32Array;
  textLength: number;
  columns: number;
}

/** A text's rows when its lines are cut every `columns` characters. */
export function codeRows(text: string, starts: Int32Array, columns: number): CodeRows {
  const width = Math.max(1, Math.floor(columns));
  const firstRows = new Int32Array(starts.length + 1);
  let rows = 0;
  for (let line = 0; line < starts.length; line += 1) {
    firstRows[line] = rows;
    const end = line + 1 < starts.length ? (starts[line + 1] as number) - 1 : text.length;
    rows += Math.max(1, Math.ceil((end - (starts[line] as number)) / width));
  }
  firstRows[starts.length] = rows;
  return { count: rows, firstRows, starts, textLength: text.length, columns: width };
}

export interface CodeRow {
  /** The line the row belongs to (from 0), and whether the row is that line's first. */
  line: number;
  first: boolean;
  /** The row's range of the text, and the same range from the line's start. */
  start: number;
  end: number;
  lineStart: number;
  lineEnd: number;
}

function isLowSurrogate(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

/** Row `index` of the text: its line and its range, never splitting a surrogate pair. */
export function codeRow(text: string, rows: CodeRows, index: number): CodeRow {
  const { firstRows, starts, columns } = rows;
  // The last line whose first row is at or before the index.
  let low = 0;
  let high = starts.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if ((firstRows[middle] as number) <= index) low = middle;
    else high = middle - 1;
  }
  const line = low;
  const lineStart = starts[line] as number;
  const lineEnd = line + 1 < starts.length ? (starts[line + 1] as number) - 1 : rows.textLength;
  const part = index - (firstRows[line] as number);
  let start = Math.min(lineEnd, lineStart + part * columns);
  let end = Math.min(lineEnd, start + columns);
  // A pair cut by a row's end goes whole to that row; the next row starts after it.
  if (start > lineStart && isLowSurrogate(text.charCodeAt(start))) start += 1;
  if (end < lineEnd && isLowSurrogate(text.charCodeAt(end))) end += 1;
  return { line, first: part === 0, start, end, lineStart, lineEnd };
}
