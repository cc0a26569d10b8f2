// Select all (Ctrl+A) in a pane of text selects the pane's own content, not the whole page, once the
// pane has the focus (a click into it gives it the focus). Given the pane's text, a copy after select
// all copies that text whole: a pane that draws only the rows in view, or numbers its lines, copies
// what it shows rather than what the selection spans. Without one, the selection itself is copied.
// A press of the pointer starts an ordinary selection again.
import { useCallback, useRef, type ClipboardEvent, type KeyboardEvent } from 'react';

export interface SelectAllPaneProps {
  tabIndex: number;
  onKeyDown(event: KeyboardEvent<HTMLElement>): void;
  onCopy(event: ClipboardEvent<HTMLElement>): void;
  onMouseDown(): void;
}

export function useSelectAll<T extends HTMLElement>(text?: string) {
  /** What select all selects: the children of this element. */
  const content = useRef<T>(null);
  const allSelected = useRef(false);

  const onKeyDown = useCallback((event: KeyboardEvent<HTMLElement>) => {
    if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== 'a' || !content.current) return;
    event.preventDefault();
    allSelected.current = true;
    window.getSelection()?.selectAllChildren(content.current);
  }, []);
  const onCopy = useCallback(
    (event: ClipboardEvent<HTMLElement>) => {
      if (!allSelected.current || text === undefined) return;
      event.preventDefault();
      event.clipboardData.setData('text/plain', text);
    },
    [text],
  );
  const onMouseDown = useCallback(() => {
    allSelected.current = false;
  }, []);

  const paneProps: SelectAllPaneProps = { tabIndex: 0, onKeyDown, onCopy, onMouseDown };
  return { content, paneProps };
}
