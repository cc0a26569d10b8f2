import type { ReactNode } from 'react';
import { cn } from '../../lib/cn';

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

export function InlineNotice({ tone = 'info', title, description, endContent, className, role = 'status' }: InlineNoticeProps) {
  return (
    <div role={role} className={cn('inline-notice', `inline-notice--${tone}`, className)}>
      <span aria-hidden="true" className="inline-notice__marker" />
      <div className="inline-notice__content">
        <div className="inline-notice__title">{title}</div>
        {description !== undefined && <div className="inline-notice__description">{description}</div>}
      </div>
      {endContent !== undefined && <div className="inline-notice__end">{endContent}</div>}
    </div>
  );
}
