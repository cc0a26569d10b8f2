// Stand-ins for the screens that the workspace hosts but that are built elsewhere: each keeps its
// place in the layout, with the class of the area it stands for, until the real screen is given.

export function QueueRailPlaceholder() {
  return <aside data-testid="queue-rail-slot" className="queue-sidebar" aria-label="Queues" />;
}

export function FiltersBarPlaceholder() {
  return <div data-testid="filters-bar-slot" className="workspace-toolbar message-filters-shell" />;
}

export function MessageListPlaceholder() {
  return <div data-testid="message-list-slot" className="flex min-h-0 flex-1 flex-col" />;
}

export function InspectorPlaceholder() {
  return <div data-testid="inspector-slot" className="context-panel-shell w-[640px] shrink-0" />;
}

export function FacetPanelPlaceholder() {
  return <div data-testid="facet-panel-slot" className="context-panel-shell w-[480px] shrink-0" />;
}

export function FooterPlaceholder() {
  return <div data-testid="workspace-footer-slot" className="workspace-status-footer" />;
}

export function StagedWorkspaceSlot() {
  return <div data-testid="staged-workspace-slot" className="flex min-h-0 flex-1 flex-col" />;
}

export function SettingsSlot() {
  return <div data-testid="settings-slot" className="flex min-h-0 min-w-0 flex-1 flex-col" />;
}
