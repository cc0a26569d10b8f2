// A warning banner across the top of the window, in the layout's flow: it pushes the screen below
// it down rather than lying over its controls, and its surface is opaque. It stays until dismissed.
// With details, a Details control shows them under the description (the core's words, as given).
import { X } from 'lucide-react';
import { useState } from 'react';
import { DetailsToggle } from './DetailsToggle';
import { IconAction } from './IconAction';
import { InlineNotice } from './InlineNotice';

export interface WindowNoticeProps {
  title: string;
  description: string;
  /** Shown on demand, under the description; none when absent or null. */
  details?: string | null;
  dismissLabel: string;
  onDismiss(): void;
}

export function WindowNotice({ title, description, details, dismissLabel, onDismiss }: WindowNoticeProps) {
  const [expanded, setExpanded] = useState(false);
  const body = details ? (
    <>
      <div>{description}</div>
      <DetailsToggle className="window-notice__toggle" expanded={expanded} onToggle={() => setExpanded((open) => !open)} />
      {expanded && <div className="window-notice__details">{details}</div>}
    </>
  ) : (
    description
  );
  return (
    <div className="session-only-notice">
      <InlineNotice
        tone="warning"
        role="alert"
        title={title}
        description={body}
        endContent={
          <IconAction label={dismissLabel} onClick={onDismiss}>
            <X aria-hidden="true" className="size-4" />
          </IconAction>
        }
      />
    </div>
  );
}
