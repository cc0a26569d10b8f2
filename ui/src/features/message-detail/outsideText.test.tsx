import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { describe, it } from 'vitest';
import { TooltipProvider } from '../../components/ui/Tooltip';
import { expectBoundedText, LONG_LETTER } from '../../test/boundedText';
import { CodeView } from './CodeView';
import { MetadataLedger } from './MetadataLedger';

const clipboard = { copiedKey: null, copy: () => undefined };

// Each pane of the inspector that draws outside text, given a text holding a letter with 60,000
// combining marks (a text under the large view's size): the pane shows the text (a numbered JSON
// pane each line after its number), the long letter in pieces.
const PANES: [string, string, string, (text: string) => ReactElement][] = [
  [
    'the Body pane of a text',
    `"M60 ${LONG_LETTER}" end`,
    `"M60 ${LONG_LETTER}" end`,
    (text) => <CodeView text={text} kind="message" label="Message body" copyLabel="Copy" copyKey="body" clipboard={clipboard} />,
  ],
  [
    'the Body pane of JSON',
    `{"k":"T16 ${LONG_LETTER}"}`,
    `"T16 ${LONG_LETTER}"`,
    (text) => <CodeView text={text} kind="message" label="Message body" copyLabel="Copy" copyKey="body" clipboard={clipboard} />,
  ],
  [
    'the Raw tab',
    `{\n  "body": "T16 ${LONG_LETTER}"\n}`,
    `"T16 ${LONG_LETTER}"`,
    (text) => <CodeView text={text} kind="json" label="Raw message JSON" copyLabel="Copy" copyKey="raw" clipboard={clipboard} />,
  ],
  ['an attribute value', `A19v ${LONG_LETTER}`, `A19v ${LONG_LETTER}`, (text) => <MetadataLedger label="Attributes" rows={[{ label: 'Note', value: text }]} />],
  [
    'an attribute name and detail',
    `N ${LONG_LETTER}`,
    `N ${LONG_LETTER}`,
    (text) => <MetadataLedger label="Attributes" rows={[{ label: text, value: 'v', detail: text }]} />,
  ],
];

describe('panes of outside text', () => {
  it.each(PANES)('%s draws a long letter in pieces, its text whole', (_name, text, shown, pane) => {
    const { container } = render(<TooltipProvider>{pane(text)}</TooltipProvider>);
    expectBoundedText(container, shown);
  });
});
