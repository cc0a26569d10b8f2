// Stand-ins for the screens that the workspace hosts but that are built later: each keeps its
// place in the layout until the real screen is given.

export function StagedWorkspaceSlot() {
  return <div data-testid="staged-workspace-slot" className="flex min-h-0 flex-1 flex-col" />;
}

export function SettingsSlot() {
  return <div data-testid="settings-slot" className="flex min-h-0 min-w-0 flex-1 flex-col" />;
}
