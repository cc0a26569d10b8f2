// The page's menus, all on the same menu primitive, so that they take the keyboard alike: opened
// with the keys, the first item takes the focus; the arrow keys, Home and End move between the
// items, a letter to the item it starts; Tab stays in the menu; Escape closes it and gives the
// focus back to where the menu was opened from. `Menu` opens from its trigger button;
// `AnchoredMenu` is opened by its owner at a point of the window.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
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

const ITEM_CLASS =
  'flex cursor-pointer items-center gap-2 rounded-2 px-2.5 py-2 text-control text-secondary transition-colors outline-none data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[highlighted]:bg-surface-hover data-[highlighted]:text-foreground';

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
          <MenuEntries sections={sections} onAction={onAction} itemClassName={ITEM_CLASS} />
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

export interface AnchoredMenuProps {
  /** The menu's top left corner, in window coordinates. */
  left: number;
  top: number;
  label: string;
  /** Drawn with a separator line between one section and the next. */
  sections: MenuSection[];
  onAction(key: string): void;
  /** The menu asks to close: Escape, an item chosen, a pointer press or the focus outside it. */
  onClose(): void;
  /**
   * Takes the focus back when the menu goes, unless it closed for a press or the focus elsewhere
   * (the focus then stays where that put it), or the element has left the page.
   */
  returnFocus?: HTMLElement | null;
  className?: string;
  style?: CSSProperties;
  itemClassName?: string;
}

/**
 * A menu at a point of the window, open for as long as its owner renders it; its first enabled
 * item takes the focus when it opens. It leaves the rest of the page working while it is open: a
 * press outside closes it and acts where it lands.
 */
export function AnchoredMenu({
  left,
  top,
  label,
  sections,
  onAction,
  onClose,
  returnFocus,
  className,
  style,
  itemClassName,
}: AnchoredMenuProps) {
  const container = usePortalContainer();
  const interactedOutside = useRef(false);
  // The menu's own opening focus goes to the menu as a whole; once it is drawn, its first enabled
  // item takes the focus instead, however it was opened.
  const [surface, setSurface] = useState<HTMLDivElement | null>(null);
  useEffect(() => {
    surface?.querySelector<HTMLElement>('[role=menuitem]:not([data-disabled])')?.focus({ preventScroll: true });
  }, [surface]);
  return (
    <DropdownMenu.Root open onOpenChange={(next) => next || onClose()} modal={false}>
      {/* The point the menu hangs from; only its owner opens the menu. */}
      <DropdownMenu.Trigger asChild>
        <span
          aria-hidden="true"
          data-menu-anchor=""
          style={{ position: 'fixed', left, top, width: 0, height: 0, pointerEvents: 'none' }}
        />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal container={container}>
        <DropdownMenu.Content
          aria-label={label}
          aria-labelledby={undefined}
          side="bottom"
          align="start"
          sideOffset={0}
          avoidCollisions={false}
          className={className}
          style={style}
          ref={setSurface}
          onInteractOutside={() => {
            interactedOutside.current = true;
          }}
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            if (!interactedOutside.current && returnFocus?.isConnected) returnFocus.focus({ preventScroll: true });
            interactedOutside.current = false;
          }}
        >
          <MenuEntries sections={sections} onAction={onAction} itemClassName={itemClassName} separated />
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function MenuEntries({
  sections,
  onAction,
  itemClassName,
  separated = false,
}: {
  sections: MenuSection[];
  onAction(key: string): void;
  itemClassName?: string;
  separated?: boolean;
}) {
  return sections.map((section, index) => (
    <DropdownMenu.Group key={section.title ?? index}>
      {separated && index > 0 && <DropdownMenu.Separator className="my-1 h-px bg-edge-subtle" />}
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
          className={itemClassName}
        >
          {item.icon}
          {item.label}
        </DropdownMenu.Item>
      ))}
    </DropdownMenu.Group>
  ));
}
