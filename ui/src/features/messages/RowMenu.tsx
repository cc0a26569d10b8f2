// The menu of one message row, opened at the pointer (right click) or below the row's "More actions"
// button. Any click in the window, a resize, Escape and a scroll of the list close it. It takes the
// keyboard as the page's other menus do (components/ui/Menu), and Escape gives the focus back to
// what opened it.
import { useEffect } from 'react';
import { AnchoredMenu, type MenuSection } from '../../components/ui/Menu';
import type { MessageSummary, StagedAction } from '../../bridge/records';
import { ROW_MENU_WIDTH, rowMenuPlacement } from './listGeometry';
import type { Staging } from '../staging';
import { useLatest } from '../../hooks/useLatest';

export interface RowMenuState {
  row: MessageSummary;
  x: number;
  y: number;
  /** The click that opened the menu. */
  opening?: Event;
  /** What opened it ("More actions", or the row), which takes the focus back when it closes. */
  opener?: HTMLElement;
}

type RowMenuItem = 'copy' | 'unstage' | 'stage-delete' | 'stage-send';

export function RowMenu({
  menu,
  stagedAction,
  staging,
  onCopy,
  onClose,
}: {
  menu: RowMenuState;
  stagedAction: StagedAction | undefined;
  staging: Staging;
  onCopy(messageId: string): void;
  onClose(): void;
}) {
  const closeRef = useLatest(onClose);

  useEffect(() => {
    const close = () => closeRef.current();
    const onClick = (event: MouseEvent) => {
      if (event !== menu.opening) close();
    };
    window.addEventListener('click', onClick);
    window.addEventListener('resize', close);
    return () => {
      window.removeEventListener('click', onClick);
      window.removeEventListener('resize', close);
    };
  }, [menu, closeRef]);

  const { removeAction, stageSingleAction } = staging;
  const sections: MenuSection[] = [
    {
      items: [
        { key: 'copy', label: 'Copy message body' },
        { key: 'unstage', label: 'Unstage action', disabled: stagedAction === undefined || removeAction === undefined },
      ],
    },
    {
      items: [
        { key: 'stage-delete', label: 'Stage delete', disabled: stageSingleAction === undefined },
        { key: 'stage-send', label: 'Stage send', disabled: stageSingleAction === undefined },
      ],
    },
  ];
  const choose = (key: string) => {
    const messageId = menu.row.message_id;
    switch (key as RowMenuItem) {
      case 'copy':
        onCopy(messageId);
        break;
      case 'unstage':
        if (stagedAction !== undefined) removeAction?.(stagedAction);
        break;
      case 'stage-delete':
        stageSingleAction?.('delete', messageId);
        break;
      case 'stage-send':
        stageSingleAction?.('send', messageId);
        break;
    }
    onClose();
  };

  const { left, top } = rowMenuPlacement(menu.x, menu.y, window.innerWidth, window.innerHeight);
  return (
    <AnchoredMenu
      left={left}
      top={top}
      label="Message row actions"
      sections={sections}
      onAction={choose}
      onClose={onClose}
      returnFocus={menu.opener}
      className="menu-surface"
      style={{ width: ROW_MENU_WIDTH }}
      itemClassName="menu-item cursor-pointer"
    />
  );
}
