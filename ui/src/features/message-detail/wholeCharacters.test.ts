import { Text } from '@codemirror/state';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { characterAround, longClusters, nextCharacterBreak, previousCharacterBreak } from './wholeCharacters';

const ACUTE = '\u0301';
const family = '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}';
const kiss = '\u{1F469}\u200D\u2764\uFE0F\u200D\u{1F48B}\u200D\u{1F468}';
const coder = '\u{1F9D1}\u{1F3FD}\u200D\u{1F4BB}';
const thumb = '\u{1F44D}\u{1F3FD}';
const tagFlag = (letters: string) =>
  '\u{1F3F4}' + [...letters].map((letter) => String.fromCodePoint(0xe0000 + letter.charCodeAt(0))).join('') + '\u{E007F}';
const england = tagFlag('gbeng');
const scotland = tagFlag('gbsct');
const wales = tagFlag('gbwls');
const france = '\u{1F1EB}\u{1F1F7}';
const germany = '\u{1F1E9}\u{1F1EA}';
// Hangul syllables of jamo (leading, vowel and trailing letters), and after a written syllable.
const han = '\u1100\u1161\u11A8';
const hanOpen = '\u1100\u1100\u1161';
const hanAfterWritten = '\uAC00\u11A8\u11A8';
const hanWrittenClosed = '\uAC01\u11A8';
// Indic conjuncts: consonants joined by a virama (with a nukta, over three consonants, in Bengali).
const ksha = '\u0915\u094D\u0937';
const ksha3 = '\u0938\u094D\u0924\u094D\u0930';
const kshaNukta = '\u0915\u093C\u094D\u0937';
const bengali = '\u0995\u09CD\u09B7';
const x = (count: number) => Array.from({ length: count }, () => 'x');

/** Every break, stepping forward from the text's start, then stepping back from its end. */
function walks(text: string): [number[], number[]] {
  const forward = [0];
  for (let at = 0; at < text.length; ) forward.push((at = nextCharacterBreak(text, at)));
  const back = [text.length];
  for (let at = text.length; at > 0; ) back.unshift((at = previousCharacterBreak(text, at)));
  return [forward, back];
}

/** The breaks between `characters`, joined into one text. */
function breaksOf(characters: string[]): number[] {
  const breaks = [0];
  for (const character of characters) breaks.push(breaks.at(-1)! + character.length);
  return breaks;
}

// Texts made of whole characters (a character here as long as a thousand units), among them ones
// placed across the 512th and 1,024th units.
const WHOLE: [string, string[]][] = [
  ['combining marks of several lengths', ['a', 'e' + ACUTE, 'o' + ACUTE.repeat(30), 'u' + ACUTE.repeat(300), 'i' + ACUTE.repeat(1_000), 'b']],
  ['marks outside the 16-bit range', ['a' + '\u{1D167}'.repeat(300), 'b', 'c' + '\u{1D167}'.repeat(480)]],
  ['emoji joined with U+200D, with skin tones', ['a', family, kiss, coder, thumb, family, 'b']],
  ['flags of two letters, and a letter left over', ['a', france, germany, france, france, '\u{1F1EB}', 'b']],
  ['flags written with tag characters', ['a', england, scotland, wales, england, 'b', '\u{1F3F4}', 'c']],
  ['line breaks of two characters', ['a', '\r\n', 'b', '\r', '\r\n', '\n', '\n', 'c']],
  ['characters across the 512th and 1,024th units', [...x(505), england, ...x(500), family, coder, ...x(3), 'e' + ACUTE.repeat(900), 'z']],
  ['tag flags across the 512th unit', [...x(511), scotland, ...x(497), wales, wales]],
  ['Hangul syllables of jamo', ['a', han, hanOpen, hanAfterWritten, hanWrittenClosed, '\u1161', 'a', '\u11A8', han, 'b']],
  ['Indic conjuncts', ['a', ksha, ksha3, kshaNukta, bengali, '\u0915\u094D', 'a', '\u0B95\u0BCD', '\u0B95', '\u0915' + '\u093C'.repeat(300) + '\u094D\u0937']],
  ['syllables and conjuncts across the 512th and 1,024th units', [...x(511), han, ...x(509), ksha3, ...x(1_020), hanOpen, ksha]],
];

describe('character steps', () => {
  it.each(WHOLE)('step over each character of %s, forward and back', (_name, characters) => {
    const text = characters.join('');
    const breaks = breaksOf(characters);
    expect(walks(text)).toEqual([breaks, breaks]);
    const between = new Set(breaks);
    for (let index = 0; index <= text.length; index += 1) {
      const after = breaks.find((at) => at >= index)!;
      const before = breaks.findLast((at) => at <= index)!;
      expect([index, characterAround(text, index)]).toEqual([index, between.has(index) ? [index, index] : [before, after]]);
    }
  });

  // A character of tens of thousands of units is taken in pieces of a bounded length, the same
  // pieces whichever way it is stepped over, while the characters around it stay whole.
  it.each([
    ['a letter with 5,000 marks', 'a' + ACUTE.repeat(5_000)],
    ['a letter with 70,000 marks', 'a' + ACUTE.repeat(70_000)],
    ['a letter with 20,000 marks outside the 16-bit range', 'a' + '\u{1D167}'.repeat(20_000)],
    ['a chain of 10,000 emoji joined with U+200D', Array.from({ length: 10_000 }, () => '\u{1F469}').join('\u200D')],
  ])('step over %s in pieces of a bounded length', (_name, long) => {
    const text = `start ${long} ${england} end`;
    const [forward, back] = walks(text);
    expect(forward).toEqual(back);
    const pieces = forward.slice(1).map((at, n) => text.slice(forward[n], at));
    expect(pieces.join('')).toBe(text);
    expect(pieces.slice(0, 6)).toEqual([...'start ']);
    expect(pieces.slice(-6)).toEqual([' ', england, ...' end']);
    const inner = pieces.slice(6, -6);
    expect(inner.join('')).toBe(long);
    expect(inner.length).toBeGreaterThan(long.length / 1_100);
    // No piece begins within a pair of surrogates, nor is longer than the bound.
    expect(inner.filter((piece) => piece.length > 1_100 || /^[\uDC00-\uDFFF]/.test(piece))).toEqual([]);
    for (let index = 0; index <= text.length; index += 997) {
      const [start, end] = characterAround(text, index);
      const at = forward.findLastIndex((cut) => cut <= index);
      expect([index, start, end]).toEqual(forward[at] === index ? [index, index, index] : [index, forward[at], forward[at + 1]]);
    }
  });

  // A run of flag letters pairs off from its first letter up to a bound; past it, from the line's
  // cut points, so that a step there looks back a bounded way, whatever came before in the run.
  it.each([
    ['a run of 3,000 flags', 6_000],
    ['a run of 3,000 flags and one letter', 6_001],
  ])('step over %s in flags, whichever letter the run begins with', (_name, letters) => {
    const LETTER = '\u{1F1EB}';
    const texts = ['xx' + LETTER.repeat(letters) + ' end', LETTER.repeat(letters + 1) + ' end'];
    const walked = texts.map((text) => {
      const [forward, back] = walks(text);
      expect(forward).toEqual(back);
      const pieces = forward.slice(1).map((at, n) => text.slice(forward[n], at));
      expect(pieces.filter((piece) => piece.length > 4)).toEqual([]);
      return forward;
    });
    const tail = (breaks: number[]) => breaks.filter((at) => at > 2_200);
    expect(tail(walked[0]!)).toEqual(tail(walked[1]!));
    // Up to the bound, each flag's letters are paired from the run's first.
    expect(walked[0]!.filter((at) => at <= 1_000)).toEqual([0, 1, ...Array.from({ length: 250 }, (_, n) => 2 + 4 * n)]);
  });
});

describe('the search for long clusters when the view is made', () => {
  afterEach(() => vi.restoreAllMocks());

  // A step at every unit of a long line reads each of its code points at least once; the search
  // reads a few around each 512th unit, and the characters it finds there.
  it.each([
    ['1 MiB of ordinary text on one line', ['{"orders":[1,2,3],"note":"plain"},'.repeat(31_000)]],
    ['1 MiB of emoji on one line', ['\u{1F600}'.repeat(262_144)]],
    ['4 MB on lines of 2,000 units', Array.from({ length: 2_000 }, () => 'x'.repeat(2_000))],
  ])('reads a small part of %s', (_name, lines) => {
    const doc = Text.of(lines);
    const read = vi.spyOn(String.prototype, 'codePointAt');
    expect(longClusters(doc)).toEqual([]);
    expect(read.mock.calls.length).toBeLessThan(doc.length / 32);
  });

  it('finds a long letter on a long line, where it is', () => {
    const doc = Text.of(['x'.repeat(100_001) + 'a' + '\u0301'.repeat(3_000) + ' end', 'b' + '\u0301'.repeat(1_100)]);
    expect(longClusters(doc)).toEqual([
      [100_001, 103_002],
      [103_007, 104_108],
    ]);
  });
});
