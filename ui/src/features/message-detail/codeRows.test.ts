import { describe, expect, it } from 'vitest';
import { codeRow, codeRows, lineStarts } from './codeRows';

const rowTexts = (text: string, columns: number) => {
  const rows = codeRows(text, lineStarts(text), columns);
  return Array.from({ length: rows.count }, (_, index) => {
    const row = codeRow(text, rows, index);
    return [row.line, row.first, text.slice(row.start, row.end)];
  });
};

describe('code rows', () => {
  it.each<[string, string, number, (string | number | boolean)[][]]>([
    ['an empty text', '', 4, [[0, true, '']]],
    ['short lines', 'ab\ncd', 4, [[0, true, 'ab'], [1, true, 'cd']]],
    ['empty lines', 'a\n\n', 4, [[0, true, 'a'], [1, true, ''], [2, true, '']]],
    ['a long line cut by columns', 'abcdefghij\nk', 4, [[0, true, 'abcd'], [0, false, 'efgh'], [0, false, 'ij'], [1, true, 'k']]],
    ['a line exactly the width', 'abcd\nef', 4, [[0, true, 'abcd'], [1, true, 'ef']]],
    ['a surrogate pair across a cut', 'abc😀de', 4, [[0, true, 'abc😀'], [0, false, 'de']]],
  ])('%s', (_name, text, columns, expected) => {
    expect(rowTexts(text, columns)).toEqual(expected);
  });

  it('finds every row of a large text by line without copying it', () => {
    const text = Array.from({ length: 5_000 }, (_, n) => 'x'.repeat(n % 37)).join('\n');
    const rows = codeRows(text, lineStarts(text), 10);
    const joined: string[] = [];
    for (let index = 0; index < rows.count; index += 1) {
      const row = codeRow(text, rows, index);
      joined.push(`${row.first && row.line > 0 ? '\n' : ''}${text.slice(row.start, row.end)}`);
    }
    expect(joined.join('')).toBe(text);
  });
});
