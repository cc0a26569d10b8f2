// Checks for the views that draw outside text: a long character is laid out in pieces, the text
// stays whole, and no tooltip holds a long character.
import { expect } from 'vitest';

/** A letter with 60,000 combining marks U+0301: one character of 60,001 units. */
export const LONG_LETTER = 'a' + '\u0301'.repeat(60_000);

/** The most units of a long character one text node (or title) of a view may hold. */
const PIECE_UNITS = 1_536;

/**
 * `container` shows `text` exactly (its text content holds it), in text nodes that each hold at most
 * a piece of its long character, and no title attribute holds more than a piece of it.
 */
export function expectBoundedText(container: Element, text: string) {
  expect(container.textContent).toContain(text);
  const walker = container.ownerDocument.createTreeWalker(container, NodeFilter.SHOW_TEXT);
  let longest = 0;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) longest = Math.max(longest, (node as Text).data.length);
  expect(longest).toBeLessThanOrEqual(PIECE_UNITS);
  const titles = [...container.querySelectorAll('[title]')].map((element) => element.getAttribute('title')!.length);
  expect(Math.max(0, ...titles)).toBeLessThanOrEqual(PIECE_UNITS + 100);
}

/** How many code points `run` reads (String.prototype.codePointAt calls), counted without keeping them. */
export function codePointReads(run: () => void): number {
  const original = String.prototype.codePointAt;
  let reads = 0;
  String.prototype.codePointAt = function (this: string, index: number) {
    reads += 1;
    return original.call(this, index);
  };
  try {
    run();
  } finally {
    String.prototype.codePointAt = original;
  }
  return reads;
}
