import { render } from '@testing-library/react';
import { describe, it } from 'vitest';
import { expectBoundedText, LONG_LETTER } from '../../test/boundedText';
import { MessageRow, type RowHandlers } from './MessageRow';
import { summary } from './testSupport';

const handlers: RowHandlers = { onSelect() {}, onToggle() {}, onCopy() {}, onOpenMenu() {}, onKeyDown() {} };

describe('the message list', () => {
  it('draws a preview with a letter of 60,000 marks in pieces, its title shortened', () => {
    const preview = `T17 ${LONG_LETTER}`;
    const { container } = render(
      <div role="grid">
        <MessageRow row={summary('m1', preview)} index={0} isSelected={false} isChecked={false} stagedAction={undefined} isCopied={false} handlers={handlers} />
      </div>,
    );
    expectBoundedText(container, preview);
  });
});
