// The menu of one message row, opened at the pointer (right click) or below the row's "More actions"
// button. Any click in the window, a resize, Escape and a scroll of the list close it.
import { useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { usePortalContainer } from '../../components/ui/portal';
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
}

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
  const surface = useRef<HTMLDivElement>(null);
  const container = usePortalContainer();
  const closeRef = useLatest(onClose);

  useEffect(() => {
    const close = () => closeRef.current();
    const onClick = (event: MouseEvent) => {
      if (event !== menu.opening) close();
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('click', onClick);
    window.addEventListener('resize', close);
    window.addEventListener('keydown', onKeyDown);
    return () => {
      window.removeEventListener('click', onClick);
      window.removeEventListener('resize', close);
      window.removeEventListener('keydown', onKeyDown);
    };
  }, [menu, closeRef]);

  useEffect(() => {
    surface.current?.querySelector<HTMLButtonElement>('button:not([disabled])')?.focus();
  }, [menu]);

  const { left, top } = rowMenuPlacement(menu.x, menu.y, window.innerWidth, window.innerHeight);
  const messageId = menu.row.message_id;
  const { removeAction, stageSingleAction } = staging;
  const run = (action: () => void) => () => {
    action();
    onClose();
  };
  return createPortal(
    <div
      ref={surface}
      role="menu"
      aria-label="Message row actions"
      className="menu-surface"
      style={{ left, top, width: ROW_MENU_WIDTH }}
    >
      <MenuItem label="Copy message body" onChoose={run(() => onCopy(messageId))} />
      <MenuItem
        label="Unstage action"
        disabled={stagedAction === undefined || removeAction === undefined}
        onChoose={run(() => stagedAction && removeAction?.(stagedAction))}
      />
      <div role="separator" className="my-1 h-px bg-edge-subtle" />
      <MenuItem
        label="Stage delete"
        disabled={stageSingleAction === undefined}
        onChoose={run(() => stageSingleAction?.('delete', messageId))}
      />
      <MenuItem
        label="Stage send"
        disabled={stageSingleAction === undefined}
        onChoose={run(() => stageSingleAction?.('send', messageId))}
      />
    </div>,
    container ?? document.body,
  );
}

function MenuItem({ label, disabled = false, onChoose }: { label: string; disabled?: boolean; onChoose(): void }) {
  return (
    <button type="button" role="menuitem" className="menu-item cursor-pointer" disabled={disabled} onClick={onChoose}>
      {label}
    </button>
  );
}
