// Outside text (a message's body, an attribute's value, a facet's value, a preview) as the page
// draws it: a character longer than a bound (a letter with tens of thousands of combining marks) is
// drawn in pieces, each a text node of its own, as the large text view draws it, so the page lays
// it out in bounded time. The pieces joined are the text, so a selection and a copy of it are exact.
import { memo, useMemo } from 'react';
import { boundedTitle, textPieces } from '../../lib/characterBreaks';

export const BoundedText = memo(function BoundedText({ text }: { text: string }) {
  const pieces = useMemo(() => textPieces(text), [text]);
  if (pieces.length === 1) return text;
  return pieces.map((piece, index) => <span key={index}>{piece}</span>);
});

/** A title attribute (a tooltip) for outside text, each long character shortened (boundedTitle). */
export function titleOf(text: string): string;
export function titleOf(text: string | undefined): string | undefined;
export function titleOf(text: string | undefined): string | undefined {
  return text === undefined ? undefined : boundedTitle(text);
}
