// A read-only pane showing a text: coloured JSON with line numbers when the text has a formatted
// form, the raw text otherwise. A copy button at its top right copies the given copy text.
import { memo, useMemo } from 'react';
import { cn } from '../../lib/cn';
import { CopyButton, type Clipboard } from '../../components/ui/CopyButton';
import { tokenizeJsonLines, type JsonTokenKind } from './jsonTokens';

/** The colours of the JSON tokens: the theme's syntax colours. */
export const TOKEN_CLASSES: Record<JsonTokenKind, string | undefined> = {
  key: 'text-syntax-key',
  null: 'text-syntax-key',
  string: 'text-syntax-string',
  number: 'text-syntax-number',
  boolean: 'text-syntax-boolean',
  punctuation: 'text-syntax-punctuation',
  space: undefined,
  text: undefined,
};

export interface CodeViewProps {
  /** The formatted JSON to colour; without it the raw text is shown as it is. */
  formatted: string | undefined;
  raw: string;
  copyText: string;
  copyLabel: string;
  copyKey: string;
  clipboard: Clipboard;
}

const JsonLines = memo(function JsonLines({ text }: { text: string }) {
  const lines = useMemo(() => tokenizeJsonLines(text), [text]);
  const numberWidth = `${String(lines.length).length}ch`;
  return (
    <pre
      data-testid="inspector-json"
      className="codeblock-transparent-bg m-0 bg-transparent pr-10 font-mono text-detail leading-[1.7] text-foreground [text-shadow:none]"
    >
      <code>
        {lines.map((tokens, index) => (
          <span key={index} className="block whitespace-pre">
            <span
              aria-hidden="true"
              className="inline-block pr-[.9em] text-right text-micro text-tertiary select-none"
              style={{ minWidth: `calc(${numberWidth} + .9em)` }}
            >
              {index + 1}
            </span>
            {tokens.map((token, position) => (
              <span key={position} className={TOKEN_CLASSES[token.kind]}>
                {token.text}
              </span>
            ))}
          </span>
        ))}
      </code>
    </pre>
  );
});

export function CodeView({ formatted, raw, copyText, copyLabel, copyKey, clipboard }: CodeViewProps) {
  return (
    <div className="inspector-code-surface relative">
      <div className="absolute top-2 right-4 z-10">
        <CopyButton label={copyLabel} copyKey={copyKey} text={copyText} clipboard={clipboard} />
      </div>
      <div className="inspector-code-scroll">
        {formatted === undefined ? (
          <pre
            data-testid="inspector-raw-text"
            className={cn('m-0 pr-10 font-mono text-detail whitespace-pre-wrap text-foreground', '[overflow-wrap:anywhere]')}
          >
            {raw}
          </pre>
        ) : (
          <JsonLines text={formatted} />
        )}
      </div>
    </div>
  );
}
