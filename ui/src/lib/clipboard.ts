// Writing a text to the clipboard. WebKit hands the clipboard a text as a C string, which ends at
// its first NUL: a copy of "head\0tail" would leave "head". A text holding a NUL is written by the
// shell instead, which gives the clipboard the text with its length; any other text is written as
// the browser writes it. Both the page's own copies (the copy buttons) and the copies of a
// selection (Ctrl+C, Ctrl+Insert, the menu's Copy) take this way.
import { postCall, isInsideShell } from '../bridge/transport';

/** Whether the browser's own clipboard would cut `text` short. */
const cutByBrowser = (text: string) => text.includes('\0') && isInsideShell();

/** Writes `text` to the clipboard whole. */
export async function writeClipboardText(text: string): Promise<void> {
  if (cutByBrowser(text)) await postCall('plugin:clipboard|write_text', { text });
  else await navigator.clipboard.writeText(text);
}

/** The text a copy with the default action copies: the focused field's selection, or the page's. */
function selectedText(page: Document): string {
  const field = page.activeElement;
  if ((field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) && field.selectionStart !== null) {
    return field.value.slice(field.selectionStart, field.selectionEnd ?? field.selectionStart);
  }
  return page.getSelection()?.toString() ?? '';
}

/**
 * Sends every copy of a text with a NUL (what a view put on the copy, or else the selection) to the
 * shell, and stops the browser from writing it cut short; answers the undoing of it. Listens after
 * the views' own copy handlers, which set what a copy holds.
 */
export function copyWholeTexts(page: Document): () => void {
  const onCopy = (event: ClipboardEvent) => {
    const text = event.defaultPrevented ? (event.clipboardData?.getData('text/plain') ?? '') : selectedText(page);
    if (!cutByBrowser(text)) return;
    event.preventDefault();
    event.clipboardData?.clearData();
    writeClipboardText(text).catch((error: unknown) => console.error('Failed to copy the selection:', error));
  };
  page.addEventListener('copy', onCopy);
  return () => page.removeEventListener('copy', onCopy);
}
