import type { ReactNode } from 'react';
import { cn } from '../../lib/cn';
import { BoundedText } from './BoundedText';

export type NoticeTone = 'info' | 'success' | 'warning' | 'danger';

export interface InlineNoticeProps {
  tone?: NoticeTone;
  title: ReactNode;
  description?: ReactNode;
  endContent?: ReactNode;
  className?: string;
  /** "alert" for a failure the user must hear about at once; a notice is a polite status otherwise. */
  role?: 'status' | 'alert';
}

/** A notice's text may be outside text (an error naming a queue): a string is drawn bounded. */
const bounded = (node: ReactNode) => (typeof node === 'string' ? <BoundedText text={node} /> : node);

export function InlineNotice({ tone = 'info', title, description, endContent, className, role = 'status' }: InlineNoticeProps) {
  return (
    <div role={role} className={cn('inline-notice', `inline-notice--${tone}`, className)}>
      <span aria-hidden="true" className="inline-notice__marker" />
      <div className="inline-notice__content">
        <div className="inline-notice__title">{bounded(title)}</div>
        {description !== undefined && <div className="inline-notice__description">{bounded(description)}</div>}
      </div>
      {endContent !== undefined && <div className="inline-notice__end">{endContent}</div>}
    </div>
  );
}
