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

export function Tabs({ items, selectedKey, onSelectionChange, label, className, listClassName }: TabsProps) {
  const first = items[0]?.key;
  return (
    <RadixTabs.Root
      value={selectedKey}
      defaultValue={selectedKey === undefined ? first : undefined}
      onValueChange={onSelectionChange}
      className={cn('flex min-h-0 flex-col', className)}
    >
      <RadixTabs.List aria-label={label} className={cn('flex gap-1 border-b border-edge-subtle', listClassName)}>
        {items.map((item) => (
          <RadixTabs.Trigger
            key={item.key}
            value={item.key}
            className="cursor-pointer border-b-2 border-transparent px-3 py-2 text-control font-medium text-secondary hover:text-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent data-[state=active]:border-accent data-[state=active]:text-foreground"
          >
            {item.title}
          </RadixTabs.Trigger>
        ))}
      </RadixTabs.List>
      {items.map((item) => (
        <RadixTabs.Content key={item.key} value={item.key} className="min-h-0 flex-1 outline-none">
          {item.content}
        </RadixTabs.Content>
      ))}
    </RadixTabs.Root>
  );
}
