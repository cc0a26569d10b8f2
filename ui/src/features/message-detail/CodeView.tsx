// A read-only pane showing a text: coloured JSON with line numbers when the text has a formatted
// form, the raw text otherwise. A copy button at its top right copies the copy text.
//
// A text longer than LARGE_TEXT_CHARS is shown in a read-only CodeMirror view (LargeTextView, loaded
// when first needed), which draws only the rows on screen and keeps its selection as a range of the
// whole text, so a body of megabytes costs what a screenful costs and any stretch of it copies as it
// is. A message text longer than PRETTY_TEXT_CHARS is shown as it is, without being parsed for its
// pretty form, and a note says so.
//
// Either way the pane is a labelled region that takes the focus when clicked into, where select all
// (Ctrl+A) selects the pane's text and a copy then copies what is selected (a smaller pane's select
// all copies the shown text whole: useSelectAll).
import { lazy, memo, Suspense, useCallback, useMemo } from 'react';
import { cn } from '../../lib/cn';
import { CopyButton, type Clipboard } from '../../components/ui/CopyButton';
import { PANE_FOCUS_CLASSES, useSelectAll } from '../../hooks/useSelectAll';
import { LARGE_TEXT_CHARS, PRETTY_TEXT_CHARS } from './textLimits';
import { tokenizeJsonLines } from './jsonTokens';
import { copyForm, prettyForm } from './messageView';
import { TOKEN_CLASSES } from './tokenClasses';
import { BoundedText } from '../../components/ui/BoundedText';

const LargeTextView = lazy(() => import('./LargeTextView'));

/** What a code view shows: a message text (coloured in its pretty form when it has one) or JSON text laid out already. */
export type CodeViewKind = 'message' | 'json';

export interface CodeViewProps {
  text: string;
  kind: CodeViewKind;
  /** The pane's accessible name. */
  label: string;
  copyLabel: string;
  copyKey: string;
  clipboard: Clipboard;
}

export const LARGE_TEXT_NOTE = `Highlighting is off for texts over ${PRETTY_TEXT_CHARS / 1024} KB: shown as received.`;

const JsonLines = memo(function JsonLines({ text }: { text: string }) {
  const lines = useMemo(() => tokenizeJsonLines(text), [text]);
  const numberWidth = `${String(lines.length).length}ch`;
  return (
    <pre
      data-testid="detail-json"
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
                <BoundedText text={token.text} />
              </span>
            ))}
          </span>
        ))}
      </code>
    </pre>
  );
});

// ---- The pane ----

/** A text short enough to be drawn whole, raw or as numbered JSON lines. */
function WholeText({ text, formatted, label }: { text: string; formatted: string | undefined; label: string }) {
  const { content, paneProps } = useSelectAll<HTMLDivElement>(formatted ?? text);
  return (
    <div ref={content} className={cn('inspector-code-scroll', PANE_FOCUS_CLASSES)} role="region" aria-label={label} {...paneProps}>
      {formatted === undefined ? (
        <pre
          data-testid="detail-raw-text"
          className={cn('m-0 pr-10 font-mono text-detail whitespace-pre-wrap text-foreground', '[overflow-wrap:anywhere]')}
        >
          <BoundedText text={text} />
        </pre>
      ) : (
        <JsonLines text={formatted} />
      )}
    </div>
  );
}

export function CodeView({ text, kind, label, copyLabel, copyKey, clipboard }: CodeViewProps) {
  const tooLarge = kind === 'message' && text.length > PRETTY_TEXT_CHARS;
  const formatted = useMemo(() => (kind === 'json' ? text : tooLarge ? undefined : prettyForm(text)), [kind, text, tooLarge]);
  // The copy form of a message text is made when the button is pressed: for a large text that
  // costs a parse, which showing it does not need.
  const copyText = useCallback(() => (kind === 'json' ? text : copyForm(text)), [kind, text]);
  const shown = formatted ?? text;
  return (
    <>
      {tooLarge && (
        <p className="mb-2 shrink-0 text-micro text-secondary" data-testid="detail-large-note">
          {LARGE_TEXT_NOTE}
        </p>
      )}
      <div className="inspector-code-surface relative">
        <div className="absolute top-2 right-4 z-10">
          <CopyButton label={copyLabel} copyKey={copyKey} text={copyText} clipboard={clipboard} />
        </div>
        {shown.length > LARGE_TEXT_CHARS ? (
          <Suspense fallback={null}>
            <LargeTextView text={shown} coloured={formatted !== undefined} label={label} />
          </Suspense>
        ) : (
          <WholeText text={text} formatted={formatted} label={label} />
        )}
      </div>
    </>
  );
}
