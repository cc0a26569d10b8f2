import type { ReactNode } from 'react';
import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { cn } from '../../lib/cn';
import { usePortalContainer } from './portal';

export interface MenuItem {
  key: string;
  label: ReactNode;
  icon?: ReactNode;
  disabled?: boolean;
}

export interface MenuSection {
  title?: string;
  items: MenuItem[];
}

export interface MenuProps {
  trigger: ReactNode;
  sections: MenuSection[];
  onAction: (key: string) => void;
  label?: string;
  className?: string;
  align?: 'start' | 'center' | 'end';
}

export function Menu({ trigger, sections, onAction, label, className, align = 'start' }: MenuProps) {
  const container = usePortalContainer();
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>{trigger}</DropdownMenu.Trigger>
      <DropdownMenu.Portal container={container}>
        <DropdownMenu.Content
          aria-label={label}
          // A menu with its own label is named by it, not by its trigger.
          {...(label !== undefined ? { 'aria-labelledby': undefined } : {})}
          align={align}
          sideOffset={6}
          className={cn('z-50 min-w-48 rounded-3 border border-edge bg-surface p-1 shadow-4', className)}
        >
          {sections.map((section, index) => (
            <DropdownMenu.Group key={section.title ?? index}>
              {section.title !== undefined && (
                <DropdownMenu.Label className="px-2 py-1.5 text-micro tracking-[.08em] text-muted uppercase">
                  {section.title}
                </DropdownMenu.Label>
              )}
              {section.items.map((item) => (
                <DropdownMenu.Item
                  key={item.key}
                  disabled={item.disabled}
                  onSelect={() => onAction(item.key)}
                  className="flex cursor-pointer items-center gap-2 rounded-2 px-2.5 py-2 text-control text-secondary transition-colors outline-none data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[highlighted]:bg-surface-hover data-[highlighted]:text-foreground"
                >
                  {item.icon}
                  {item.label}
                </DropdownMenu.Item>
              ))}
            </DropdownMenu.Group>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
