import { render } from '@testing-library/react';
import { describe, it } from 'vitest';
import { expectBoundedText, LONG_LETTER } from '../../test/boundedText';
import { BoundedText } from './BoundedText';

describe('bounded text', () => {
  it.each([
    ['a letter with 60,000 marks between words', `"M60 ${LONG_LETTER}" end`],
    ['two long letters on lines of their own', `${LONG_LETTER}\n${LONG_LETTER}\nend`],
  ])('draws %s in pieces, its text whole', (_name, text) => {
    const { container } = render(<BoundedText text={text} />);
    expectBoundedText(container, text);
  });
});
