import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { describe, it } from 'vitest';
import { CodeView } from '../../features/message-detail/CodeView';
import { MetadataLedger } from '../../features/message-detail/MetadataLedger';
import { MessageRow, type RowHandlers } from '../../features/messages/MessageRow';
import { summary } from '../../features/messages/testSupport';
import { BoundedText } from './BoundedText';
import { TooltipProvider } from './Tooltip';
import { expectBoundedText, LONG_LETTER } from '../../test/boundedText';

const clipboard = { copiedKey: null, copy: () => undefined };
const handlers: RowHandlers = { onSelect() {}, onToggle() {}, onCopy() {}, onOpenMenu() {}, onKeyDown() {} };

// Each view that draws outside text, given a text holding a letter with 60,000 combining marks:
// what the view shows of the text, as the view lays it out.
const VIEWS: [string, string, (text: string) => ReactElement][] = [
  ['the text alone', `"M60 ${LONG_LETTER}" end`, (text) => <BoundedText text={text} />],
  [
    'the Body pane of a text',
    `"M60 ${LONG_LETTER}" end`,
    (text) => <CodeView text={text} kind="message" label="Message body" copyLabel="Copy" copyKey="body" clipboard={clipboard} />,
  ],
  [
    'the Body pane of JSON',
    `{"k":"T16 ${LONG_LETTER}"}`,
    (text) => <CodeView text={text} kind="message" label="Message body" copyLabel="Copy" copyKey="body" clipboard={clipboard} />,
  ],
  [
    'the Raw tab',
    `{\n  "body": "T16 ${LONG_LETTER}"\n}`,
    (text) => <CodeView text={text} kind="json" label="Raw message JSON" copyLabel="Copy" copyKey="raw" clipboard={clipboard} />,
  ],
  ['an attribute value', `A19v ${LONG_LETTER}`, (text) => <MetadataLedger label="Attributes" rows={[{ label: 'Note', value: text }]} />],
  ['an attribute name', `N ${LONG_LETTER}`, (text) => <MetadataLedger label="Attributes" rows={[{ label: text, value: 'v', detail: text }]} />],
  [
    'a cell of the message list',
    `T17 ${LONG_LETTER}`,
    (text) => (
      <div role="grid">
        <MessageRow row={summary('m1', text)} index={0} isSelected={false} isChecked={false} stagedAction={undefined} isCopied={false} handlers={handlers} />
      </div>
    ),
  ],
];

describe('views of outside text', () => {
  it.each(VIEWS)('%s draws a long letter in pieces, its text whole', (_name, text, view) => {
    const { container } = render(<TooltipProvider>{view(text)}</TooltipProvider>);
    // A numbered JSON pane shows each line after its number.
    expectBoundedText(container, text.includes('{') ? `"T16 ${LONG_LETTER}"` : text);
  });
});
