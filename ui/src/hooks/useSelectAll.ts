// Select all (Ctrl+A, or the menu's Select All) in a pane of text selects the pane's own content, not
// the whole page, once the pane has the focus (a click into it, or Tab, gives it the focus). Given
// the pane's text, a copy after select all copies that text whole: a pane that numbers its lines
// copies what it shows rather than what the selection spans. Without one,
// and as soon as the selection is no longer the one select all made (changed with the keys or the
// pointer), the selection itself is copied.
import { useCallback, useRef, type ClipboardEvent, type KeyboardEvent } from 'react';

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

  const paneProps: SelectAllPaneProps = { tabIndex: 0, onKeyDown, onCopy };
  return { content, paneProps };
}
