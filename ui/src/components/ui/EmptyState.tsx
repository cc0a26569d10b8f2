import type { ReactNode } from 'react';
import { cn } from '../../lib/cn';
import { Button } from './Button';

export interface EmptyStateProps {
  icon: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  hint?: ReactNode;
  action?: { label: string; icon?: ReactNode; onPress: () => void };
  className?: string;
}

export function EmptyState({ icon, title, description, hint, action, className }: EmptyStateProps) {
  return (
    <div className={cn('empty-state-shell', className)}>
      <div className="empty-state-icon">
        <span className="empty-state-icon__glyph">{icon}</span>
      </div>
      <div className="empty-state-copy">
        <h2 className="empty-state-title">{title}</h2>
        {description !== undefined && <p className="empty-state-description">{description}</p>}
        {hint !== undefined && <p className="empty-state-hint">{hint}</p>}
      </div>
      {action && (
        <Button size="sm" color="primary" className="empty-state-action" startContent={action.icon} onClick={action.onPress}>
          {action.label}
        </Button>
      )}
    </div>
  );
}
