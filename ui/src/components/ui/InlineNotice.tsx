import type { ReactNode } from 'react';
import { cn } from '../../lib/cn';

export type NoticeTone = 'info' | 'success' | 'warning' | 'danger';

export interface InlineNoticeProps {
  tone?: NoticeTone;
  title: ReactNode;
  description?: ReactNode;
  endContent?: ReactNode;
  className?: string;
}

export function InlineNotice({ tone = 'info', title, description, endContent, className }: InlineNoticeProps) {
  return (
    <div role="status" className={cn('inline-notice', `inline-notice--${tone}`, className)}>
      <span aria-hidden="true" className="inline-notice__marker" />
      <div className="inline-notice__content">
        <div className="inline-notice__title">{title}</div>
        {description !== undefined && <div className="inline-notice__description">{description}</div>}
      </div>
      {endContent !== undefined && <div className="inline-notice__end">{endContent}</div>}
    </div>
  );
}
