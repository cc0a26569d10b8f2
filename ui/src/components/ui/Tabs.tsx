import type { ReactNode } from 'react';
import * as RadixTabs from '@radix-ui/react-tabs';
import { cn } from '../../lib/cn';

export interface TabItem {
  key: string;
  title: ReactNode;
  content: ReactNode;
}

export interface TabsProps {
  items: TabItem[];
  /** The selected tab; the first one when not given. */
  selectedKey?: string;
  onSelectionChange?: (key: string) => void;
  label?: string;
  className?: string;
  /** Classes of the tab strip, e.g. to let it scroll sideways. */
  listClassName?: string;
}

// The ring of a tab or tab strip reached with the keyboard. The tabs and their strip (which the keyboard reaches
// after a tab was pressed with the pointer) draw it within their own box, so that a strip that
// scrolls sideways does not cut it off. The panel draws it around itself: the panel clips what it
// holds, and the root, whatever its own classes, clips nothing, so that the ring shows whole.
const FOCUS_INSIDE = 'outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-accent';

export function Tabs({ items, selectedKey, onSelectionChange, label, className, listClassName }: TabsProps) {
  const first = items[0]?.key;
  return (
    <RadixTabs.Root
      value={selectedKey}
      defaultValue={selectedKey === undefined ? first : undefined}
      onValueChange={onSelectionChange}
      className={cn('flex min-h-0 flex-col', className, 'overflow-visible')}
    >
      <RadixTabs.List
        aria-label={label}
        className={cn('flex gap-1 border-b border-edge-subtle', FOCUS_INSIDE, listClassName)}
      >
        {items.map((item) => (
          <RadixTabs.Trigger
            key={item.key}
            value={item.key}
            className={`cursor-pointer border-b-2 border-transparent px-3 py-2 text-control font-medium text-secondary hover:text-foreground ${FOCUS_INSIDE} data-[state=active]:border-accent data-[state=active]:text-foreground`}
          >
            {item.title}
          </RadixTabs.Trigger>
        ))}
      </RadixTabs.List>
      {items.map((item) => (
        <RadixTabs.Content
          key={item.key}
          value={item.key}
          className="min-h-0 flex-1 overflow-hidden outline-none focus-visible:ring-2 focus-visible:ring-accent"
        >
          {item.content}
        </RadixTabs.Content>
      ))}
    </RadixTabs.Root>
  );
}
