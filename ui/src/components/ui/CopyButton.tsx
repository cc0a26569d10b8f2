// An icon button that copies a text and shows a tick while the clipboard marks it as just copied.
import { Check, Copy } from 'lucide-react';
import { IconAction } from './IconAction';

export interface Clipboard {
  copiedKey: string | null;
  copy(key: string, text: string): void | Promise<void>;
}

export function CopyButton({
  label,
  copyKey,
  text,
  clipboard,
  className,
}: {
  label: string;
  copyKey: string;
  /** The text, or a function that gives it when the button is pressed (for a text costly to make). */
  text: string | (() => string);
  clipboard: Clipboard;
  className?: string;
}) {
  const copied = clipboard.copiedKey === copyKey;
  return (
    <IconAction label={label} className={className} data-copied={copied || undefined} onClick={() => void clipboard.copy(copyKey, typeof text === 'function' ? text() : text)}>
      {copied ? <Check aria-hidden="true" className="size-4 text-accent-success" /> : <Copy aria-hidden="true" className="size-4" />}
    </IconAction>
  );
}
