// The page's root: everything the page shows lies in this one dark main element.
import { useState } from 'react';
import { PortalContainerContext } from '../components/ui/portal';
import { TooltipProvider } from '../components/ui/Tooltip';
import { PolicyGate } from '../features/policy/PolicyGate';

/** What lies behind the policy gate: the start screen and the workspace mount here. */
function AppFrame() {
  return <div data-testid="app-frame" className="flex min-h-screen flex-col bg-base" />;
}

export function Page() {
  const [main, setMain] = useState<HTMLElement | null>(null);
  return (
    <main ref={setMain} className="dark min-h-screen bg-base text-foreground">
      <PortalContainerContext value={main}>
        <TooltipProvider>
          <PolicyGate>
            <AppFrame />
          </PolicyGate>
        </TooltipProvider>
      </PortalContainerContext>
    </main>
  );
}
