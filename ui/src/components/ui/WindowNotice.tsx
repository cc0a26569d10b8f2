// A warning banner across the top of the window, in the layout's flow: it pushes the screen below
// it down rather than lying over its controls, and its surface is opaque. It stays until dismissed.
import { X } from 'lucide-react';
import { IconAction } from './IconAction';
import { InlineNotice } from './InlineNotice';

export interface WindowNoticeProps {
  title: string;
  description: string;
  dismissLabel: string;
  onDismiss(): void;
}

export function WindowNotice({ title, description, dismissLabel, onDismiss }: WindowNoticeProps) {
  return (
    <div className="session-only-notice">
      <InlineNotice
        tone="warning"
        role="alert"
        title={title}
        description={description}
        endContent={
          <IconAction label={dismissLabel} onClick={onDismiss}>
            <X aria-hidden="true" className="size-4" />
          </IconAction>
        }
      />
    </div>
  );
}
