// The page's root: everything the page shows lies in this one dark main element.
import { useState } from 'react';
import { PortalContainerContext } from '../components/ui/portal';
import { TooltipProvider } from '../components/ui/Tooltip';
import { PolicyGate } from '../features/policy/PolicyGate';
import { AppController } from './AppController';

export function Page() {
  const [main, setMain] = useState<HTMLElement | null>(null);
  return (
    <main ref={setMain} className="dark min-h-screen bg-base text-foreground">
      <PortalContainerContext value={main}>
        <TooltipProvider>
          <PolicyGate>
            <AppController />
          </PolicyGate>
        </TooltipProvider>
      </PortalContainerContext>
    </main>
  );
}
