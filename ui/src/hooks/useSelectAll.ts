// Select all (Ctrl+A, or the menu's Select All) in a pane of text selects the pane's own content, not
// the whole page, once the pane has the focus (a click into it, or Tab, gives it the focus). Given
// the pane's text, a copy after select all copies that text whole: a pane that numbers its lines
// copies what it shows rather than what the selection spans. Without one,
// and as soon as the selection is no longer the one select all made (changed with the keys or the
// pointer), the selection itself is copied.
//
// A triple click selects the paragraph clicked, which the page's selection runs on past the line's
// end, up to the start of what follows: past the last line of the pane, into the text below it. It
// is held to the pane's text, and ends where the line's text ends (before its CR LF or LF).
import { useCallback, useRef, type ClipboardEvent, type KeyboardEvent, type MouseEvent } from 'react';

/**
 * A pane's look when it has the keyboard's focus: the ring the controls show, drawn as the pane's
 * own border (transparent otherwise, and as round as the box that holds the pane). A pane fills a
 * box that clips it and holds text to its edges and scroll bars, which would cover a ring drawn
 * inside it and clip one drawn around it; its border lies outside its content and its scroll bars.
 */
export const PANE_FOCUS_CLASSES =
  'rounded-[inherit] border-2 border-transparent outline-none focus-visible:border-accent';

export interface SelectAllPaneProps {
  tabIndex: number;
  onKeyDown(event: KeyboardEvent<HTMLElement>): void;
  onCopy(event: ClipboardEvent<HTMLElement>): void;
  onMouseUp(event: MouseEvent<HTMLElement>): void;
}

/** Whether the document's selection is still `range`, the one select all made. */
function stillSelected(range: Range): boolean {
  const selection = window.getSelection();
  if (!selection || selection.rangeCount !== 1) return false;
  const current = selection.getRangeAt(0);
  return (
    current.compareBoundaryPoints(Range.START_TO_START, range) === 0 &&
    current.compareBoundaryPoints(Range.END_TO_END, range) === 0
  );
}

/**
 * The end of `range` moved back to the end of the last text within `pane` that it holds (text that
 * is not hidden from reading, as line numbers are), before any line break that text ends with (a
 * LF, a CR LF, or a CR alone).
 */
function endAtText(range: Range, pane: HTMLElement) {
  const walker = document.createTreeWalker(pane, NodeFilter.SHOW_TEXT);
  let end: [Text, number] | null = null;
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    if (node.parentElement?.closest('[aria-hidden=true]') || range.comparePoint(node, 0) > 0) continue;
    const offset = node === range.endContainer ? range.endOffset : node.length;
    if (offset > 0 && range.comparePoint(node, offset - 1) === 0) end = [node, offset];
  }
  if (!end) return;
  const [node, last] = end;
  let offset = last;
  while (offset > 0 && (node.data[offset - 1] === '\n' || node.data[offset - 1] === '\r')) offset -= 1;
  if (offset > 0 && range.comparePoint(node, offset - 1) === 0) range.setEnd(node, offset);
  else range.collapse(true);
}

export function useSelectAll<T extends HTMLElement>(text?: string) {
  /** What select all selects: the children of this element. */
  const content = useRef<T>(null);
  /** The selection select all made last; a copy tells whether it still stands. */
  const allSelected = useRef<Range | null>(null);

  const onKeyDown = useCallback((event: KeyboardEvent<HTMLElement>) => {
    if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== 'a' || !content.current) return;
    event.preventDefault();
    const selection = window.getSelection();
    selection?.selectAllChildren(content.current);
    allSelected.current = selection && selection.rangeCount > 0 ? selection.getRangeAt(0).cloneRange() : null;
  }, []);
  const onCopy = useCallback(
    (event: ClipboardEvent<HTMLElement>) => {
      if (!allSelected.current || !stillSelected(allSelected.current) || text === undefined) return;
      event.preventDefault();
      event.clipboardData.setData('text/plain', text);
    },
    [text],
  );

  const onMouseUp = useCallback((event: MouseEvent<HTMLElement>) => {
    const selection = window.getSelection();
    if (event.detail < 3 || !content.current || !selection || selection.rangeCount !== 1) return;
    const range = selection.getRangeAt(0).cloneRange();
    endAtText(range, content.current);
    selection.removeAllRanges();
    selection.addRange(range);
  }, []);

  const paneProps: SelectAllPaneProps = { tabIndex: 0, onKeyDown, onCopy, onMouseUp };
  return { content, paneProps };
}
