// Arithmetic of the message list: the rendered window of rows and the row menu's placement.
import { virtualWindow as rowWindow, type VirtualWindow } from '../../lib/virtualWindow';

/** Every row is exactly this high, so the window needs no measurement of rows. */
export const ROW_HEIGHT = 42;
/** The viewport height assumed before the list has been measured. */
export const DEFAULT_VIEWPORT_HEIGHT = 336;

export { OVERSCAN, type VirtualWindow } from '../../lib/virtualWindow';

/** The list's rows to render for a scroll offset. */
export function virtualWindow(offset: number, viewportHeight: number, rowCount: number): VirtualWindow {
  return rowWindow(offset, viewportHeight, rowCount, ROW_HEIGHT);
}

export const ROW_MENU_WIDTH = 224;
const MENU_MARGIN = 8;

/** The row menu's top-left corner for an anchor in window coordinates, kept inside the window. */
export function rowMenuPlacement(
  x: number,
  y: number,
  windowWidth: number,
  windowHeight: number,
): { left: number; top: number } {
  return {
    left: Math.max(MENU_MARGIN, Math.min(x, windowWidth - 228)),
    top: Math.max(MENU_MARGIN, Math.min(y, windowHeight - 236)),
  };
}

/** The anchor of the menu opened from a row's "More actions" button: below it, right-aligned. */
export function rowMenuAnchorBelow(button: { right: number; bottom: number }): { x: number; y: number } {
  return { x: button.right - 216, y: button.bottom + 6 };
}
