// Pop-ups (dialogs, drawers, menus, selects, tooltips) render into the page's main element, so that
// everything the page shows lies inside it; without a provider they fall back to the body.
import { createContext, useContext } from 'react';

export const PortalContainerContext = createContext<HTMLElement | null>(null);

export function usePortalContainer(): HTMLElement | undefined {
  return useContext(PortalContainerContext) ?? undefined;
}
