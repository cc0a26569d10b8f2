// The native menu's commands ("menu-command" events) and the window-wide keyboard shortcuts that
// the workspace acts on. Handlers are read when the event arrives, so they see the current state.
import { useEffect } from 'react';
import { MENU_COMMAND_EVENT } from '../bridge/events';
import { isInsideShell } from '../bridge/transport';
import { useEventSubscription } from './useEventSubscription';
import { useLatest } from './useLatest';

export type WorkspaceMenuCommand = 'open-settings' | 'focus-search' | 'refresh-messages' | 'clear-filters';

export type MenuCommandHandlers = Partial<Record<WorkspaceMenuCommand, () => void>>;

const WORKSPACE_COMMANDS: readonly string[] = ['open-settings', 'focus-search', 'refresh-messages', 'clear-filters'];

/** Acts on the four workspace commands of the native menu; every other id is ignored. */
export function useMenuCommands(handlers: MenuCommandHandlers): void {
  const latest = useLatest(handlers);
  useEventSubscription<unknown>(
    MENU_COMMAND_EVENT,
    (id) => {
      if (typeof id === 'string' && WORKSPACE_COMMANDS.includes(id)) latest.current[id as WorkspaceMenuCommand]?.();
    },
    'Failed to register menu command listener:',
  );
}

/** True while the focus is in a text entry: an input, a text area or an editable element. */
export function focusIsInTextEntry(doc: Document = document): boolean {
  const element = doc.activeElement;
  if (!(element instanceof HTMLElement)) return false;
  if (element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement) return true;
  return element.isContentEditable === true || element.closest('[contenteditable]:not([contenteditable="false"])') !== null;
}

export interface ShortcutHandlers {
  /** Escape, also while the focus is in a text entry. */
  onEscape?: () => void;
  /** Ctrl/Cmd+F outside the shell (inside it the native menu sends "focus-search"). */
  onFocusSearch?: () => void;
  /** Ctrl/Cmd+R outside the shell (inside it the native menu sends "refresh-messages"). */
  onRefresh?: () => void;
}

export function useKeyboardShortcuts(handlers: ShortcutHandlers): void {
  const latest = useLatest(handlers);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        latest.current.onEscape?.();
        return;
      }
      if (isInsideShell() || !(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
      const key = event.key.toLowerCase();
      if (key === 'f') {
        event.preventDefault();
        latest.current.onFocusSearch?.();
      } else if (key === 'r') {
        event.preventDefault();
        latest.current.onRefresh?.();
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [latest]);
}
