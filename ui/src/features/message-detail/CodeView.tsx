// A read-only pane showing a text: coloured JSON with line numbers when the text has a formatted
// form, the raw text otherwise. A copy button at its top right copies the copy text.
//
// A large text is drawn as a window of rows (codeRows.ts): only the rows in view are in the page,
// each line is cut to the pane's width, and only the lines drawn are coloured, so a body of
// megabytes costs what a screenful costs. A message text longer than PRETTY_TEXT_CHARS is shown as
// it is, without being parsed for its pretty form, and a note says so.
//
// Either way the pane is a labelled region that takes the focus when clicked into, where select all
// (Ctrl+A) selects the pane's text and a copy then copies the shown text whole (useSelectAll).
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { cn } from '../../lib/cn';
import { CopyButton, type Clipboard } from '../../components/ui/CopyButton';
import { PANE_FOCUS_CLASSES, useSelectAll } from '../../hooks/useSelectAll';
import { virtualWindow } from '../../lib/virtualWindow';
import { codeRow, codeRows, LARGE_TEXT_CHARS, lineStarts, PRETTY_TEXT_CHARS } from './codeRows';
import { tokenizeJson, tokenizeJsonLines, tokensBetween, type JsonToken, type JsonTokenKind } from './jsonTokens';
import { copyForm, prettyForm } from './messageView';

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
                {token.text}
              </span>
            ))}
          </span>
        ))}
      </code>
    </pre>
  );
});

// ---- Large texts ----

/** The measures of a large text's pane, assumed until it has been measured (and in tests). */
interface PaneMetrics {
  rowHeight: number;
  charWidth: number;
  fontSize: number;
  /** The width rows may fill and the height of the viewport. */
  width: number;
  height: number;
}

const ASSUMED_METRICS: PaneMetrics = { rowHeight: 20.4, charWidth: 7.2, fontSize: 12, width: 560, height: 480 };
const PROBE_TEXT = '0'.repeat(64);
/** The fewest characters a row holds, however narrow the pane. */
const MIN_COLUMNS = 16;
/** Coloured lines kept between renders; the cache starts again beyond this. */
const TOKEN_CACHE_LINES = 4_000;

function sameMetrics(a: PaneMetrics, b: PaneMetrics): boolean {
  return a.rowHeight === b.rowHeight && a.charWidth === b.charWidth && a.fontSize === b.fontSize && a.width === b.width && a.height === b.height;
}

const LargeText = memo(function LargeText({ text, coloured, label }: { text: string; coloured: boolean; label: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const probe = useRef<HTMLSpanElement>(null);
  const [metrics, setMetrics] = useState(ASSUMED_METRICS);
  const [offset, setOffset] = useState(0);
  // Select all selects the rows drawn, and a copy then copies the whole text, not only those rows.
  const { content: rowsBox, paneProps } = useSelectAll<HTMLDivElement>(text);

  useLayoutEffect(() => {
    const element = scroller.current;
    const box = rowsBox.current;
    const sample = probe.current;
    if (!element || !box || !sample) return undefined;
    const measure = () => {
      const size = sample.getBoundingClientRect();
      const style = getComputedStyle(box);
      const width = box.clientWidth - (Number.parseFloat(style.paddingRight) || 0);
      setMetrics((current) => {
        const next: PaneMetrics = {
          rowHeight: size.height > 0 ? size.height : current.rowHeight,
          charWidth: size.width > 0 ? size.width / PROBE_TEXT.length : current.charWidth,
          fontSize: Number.parseFloat(getComputedStyle(sample).fontSize) || current.fontSize,
          width: width > 0 ? width : current.width,
          height: element.clientHeight > 0 ? element.clientHeight : current.height,
        };
        return sameMetrics(current, next) ? current : next;
      });
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [rowsBox]);

  const starts = useMemo(() => lineStarts(text), [text]);
  const digits = String(starts.length).length;
  // Line numbers take their digits and .9em after them.
  const gutter = coloured ? digits * metrics.charWidth + 0.9 * metrics.fontSize : 0;
  const columns = Math.max(MIN_COLUMNS, Math.floor((metrics.width - gutter) / metrics.charWidth) - 1);
  const rows = useMemo(() => codeRows(text, starts, columns), [text, starts, columns]);
  const shown = virtualWindow(offset, metrics.height, rows.count, metrics.rowHeight);

  const lineTokens = useMemo(() => {
    const cache = new Map<number, JsonToken[]>();
    return (line: number, start: number, end: number): JsonToken[] => {
      let tokens = cache.get(line);
      if (tokens === undefined) {
        if (cache.size >= TOKEN_CACHE_LINES) cache.clear();
        tokens = tokenizeJson(text.slice(start, end));
        cache.set(line, tokens);
      }
      return tokens;
    };
  }, [text]);

  const onScroll = useCallback(() => setOffset(scroller.current?.scrollTop ?? 0), []);

  const drawn = [];
  for (let index = shown.start; index < shown.end; index += 1) {
    const row = codeRow(text, rows, index);
    drawn.push(
      <div key={index} className="whitespace-pre" style={{ height: metrics.rowHeight }}>
        {coloured && (
          <span
            aria-hidden="true"
            className="inline-block pr-[.9em] text-right text-micro text-tertiary select-none"
            style={{ minWidth: `calc(${digits}ch + .9em)` }}
          >
            {row.first ? row.line + 1 : ''}
          </span>
        )}
        {coloured
          ? tokensBetween(lineTokens(row.line, row.lineStart, row.lineEnd), row.start - row.lineStart, row.end - row.lineStart).map(
              (token, position) => (
                <span key={position} className={TOKEN_CLASSES[token.kind]}>
                  {token.text}
                </span>
              ),
            )
          : text.slice(row.start, row.end)}
      </div>,
    );
  }

  return (
    <div
      ref={scroller}
      className={cn('inspector-code-scroll relative', PANE_FOCUS_CLASSES)}
      role="region"
      aria-label={label}
      data-testid="detail-large-text"
      aria-rowcount={rows.count}
      onScroll={onScroll}
      {...paneProps}
    >
      <span ref={probe} aria-hidden="true" className="invisible absolute top-0 left-0 inline-block font-mono text-detail leading-[1.7] whitespace-pre select-none">
        {PROBE_TEXT}
      </span>
      <div ref={rowsBox} className="pr-10 font-mono text-detail leading-[1.7] text-foreground">
        <div style={{ height: shown.before }} />
        {drawn}
        <div style={{ height: shown.after }} />
      </div>
    </div>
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
          {text}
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
          <LargeText text={shown} coloured={formatted !== undefined} label={label} />
        ) : (
          <WholeText text={text} formatted={formatted} label={label} />
        )}
      </div>
    </>
  );
}
