import type { ReactNode } from 'react';
import type { LucideIcon } from 'lucide-react';
import { cn } from '../../lib/cn';

export interface SegmentedTabItem {
  key: string;
  label: string;
  icon?: LucideIcon;
  badge?: ReactNode;
  disabled?: boolean;
}

export interface SegmentedTabsProps {
  label: string;
  items: SegmentedTabItem[];
  selectedKey: string;
  /** Called for every press, also on the tab already chosen. */
  onSelect: (key: string) => void;
  className?: string;
}

/** A row of underlined tabs (`segmented-tabs`): the workspace's viewer modes, the setup's targets. */
export function SegmentedTabs({ label, items, selectedKey, onSelect, className }: SegmentedTabsProps) {
  return (
    <div role="tablist" aria-label={label} className={cn('segmented-tabs', className)}>
      {items.map(({ key, label: text, icon: Icon, badge, disabled = false }) => {
        const active = key === selectedKey;
        return (
          <button
            key={key}
            type="button"
            role="tab"
            aria-selected={active}
            disabled={disabled}
            onClick={() => onSelect(key)}
            className={cn(
              'segmented-tab',
              active ? 'segmented-tab--active' : 'segmented-tab--inactive',
              disabled ? 'segmented-tab--disabled' : 'segmented-tab--enabled',
            )}
          >
            {Icon && (
              <Icon
                aria-hidden="true"
                className={cn('size-4', active ? 'segmented-tab__icon--active' : 'segmented-tab__icon--inactive')}
              />
            )}
            <span>{text}</span>
            {badge !== undefined && <span className="segmented-tab__badge">{badge}</span>}
          </button>
        );
      })}
    </div>
  );
}
