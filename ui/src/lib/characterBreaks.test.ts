import { describe, expect, it } from 'vitest';
import { boundedTitle, joinedAt, LONG_CLUSTER, longClusterRanges, textPieces } from './characterBreaks';

const ACUTE = '\u0301';
const marks = (count: number, base = 'a') => base + ACUTE.repeat(count);
const zwjChain = (pieces: number) => Array.from({ length: pieces }, () => '\u{1F468}').join('\u200D');
const viramaChain = (pieces: number) => Array.from({ length: pieces }, () => '\u0915').join('\u094D');
const jamo = (count: number) => '\u1100'.repeat(count) + '\u1161\u11A8';

/** The long clusters by a step at every unit: what the bounded search must find. */
function walkedClusters(text: string): [number, number][] {
  const found: [number, number][] = [];
  let start = 0;
  for (let at = 1; at <= text.length; at += 1) {
    if (at < text.length && joinedAt(text, at)) continue;
    if (at - start >= LONG_CLUSTER) found.push([start, at]);
    start = at;
  }
  return found;
}

// Texts with long clusters of each kind, of lengths about the bound, at odd offsets, and none.
const TEXTS: [string, string][] = [
  ['ordinary text', 'The quick brown fox. '.repeat(400)],
  ['a letter with 1,022 marks (1,023 units)', 'x'.repeat(3) + marks(1_022) + ' end'],
  ['a letter with 1,023 marks (1,024 units)', 'x'.repeat(511) + marks(1_023) + ' end'],
  ['a letter with 2,048 marks at an odd offset', 'x'.repeat(7) + marks(2_048) + 'y'],
  ['60,000 marks between words', '"M60 a' + ACUTE.repeat(60_000) + '" end'],
  ['two long letters and short ones', marks(5) + marks(3_000, 'b') + 'c' + marks(40) + marks(1_500, 'd')],
  ['a ZWJ chain of 3,000 pieces', 'ab' + zwjChain(3_000) + 'z'],
  ['a virama chain of 3,000 consonants', 'a' + viramaChain(3_000) + ' z'],
  ['jamo: 2,000 leading letters', 'x' + jamo(2_000)],
  ['3,001 regional indicators at an odd offset', 'x'.repeat(3) + '\u{1F1EB}'.repeat(3_001)],
  ['marks on each of many lines', `${marks(1_200)}\n`.repeat(5) + '\r\n' + marks(2_000)],
  ['a text that ends within a long letter', 'x'.repeat(100) + marks(5_000)],
];

describe('long clusters', () => {
  it.each(TEXTS)('finds those of %s as a step at every unit does', (_name, text) => {
    expect(longClusterRanges(text)).toEqual(walkedClusters(text));
  });

  it.each(TEXTS)('cuts %s into pieces that join into the text, none longer than the bound allows', (_name, text) => {
    const pieces = textPieces(text);
    expect(pieces.join('')).toBe(text);
    const long = walkedClusters(text);
    if (long.length === 0) expect(pieces).toEqual([text]);
    // Outside long clusters the text stays whole; a long cluster's pieces are at most 1.5 bounds.
    let at = 0;
    for (const piece of pieces) {
      const within = long.some(([start, end]) => at >= start && at + piece.length <= end);
      if (within) expect(piece.length).toBeLessThanOrEqual((3 * LONG_CLUSTER) / 2);
      at += piece.length;
    }
  });

  it.each(TEXTS)('gives %s a title that shortens each long cluster to its first piece', (_name, text) => {
    const title = boundedTitle(text);
    const long = walkedClusters(text);
    if (long.length === 0) expect(title).toBe(text);
    else expect(title.length).toBeLessThan(text.length - long.reduce((sum, [start, end]) => sum + end - start, 0) + long.length * 1_600);
  });
});
