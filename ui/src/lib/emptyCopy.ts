// A copy (Ctrl+C, Ctrl+Insert, the menu's Copy) with nothing selected leaves the clipboard as it
// was. Left to itself the view copies the empty selection, and the clipboard is then empty; a copy
// whose default is stopped and that writes nothing puts nothing on the clipboard.

/** Whether the page surely has no text selected: none in the focused field, none in the document. */
export function nothingSelected(page: Document): boolean {
  const field = page.activeElement;
  if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) {
    // A field whose selection the page cannot read (a number field's selectionStart is null) is
    // left to the view.
    return field.selectionStart !== null && field.selectionStart === field.selectionEnd;
  }
  const selection = page.getSelection();
  return !selection || selection.isCollapsed || selection.toString() === '';
}

/** Keeps the clipboard through every copy of nothing in the page; answers the undoing of it. */
export function keepClipboardOnEmptyCopy(page: Document): () => void {
  const onCopy = (event: ClipboardEvent) => {
    if (!event.defaultPrevented && nothingSelected(page)) event.preventDefault();
  };
  page.addEventListener('copy', onCopy);
  return () => page.removeEventListener('copy', onCopy);
}
