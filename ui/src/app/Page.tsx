// The page's root: everything the page shows lies in this one dark main element. The release
// provider wraps the policy gate, so that closing the window is intercepted from the first screen on;
// the update layer sits inside the gate, so no update check is made before the policies are accepted.
// The start-up notice sits before the gate, which shows nothing until the core answers: it says
// what the core is doing meanwhile when it brings the message cache up to date.
import { useState } from 'react';
import { PortalContainerContext } from '../components/ui/portal';
import { TooltipProvider } from '../components/ui/Tooltip';
import { PolicyGate } from '../features/policy/PolicyGate';
import { ReleaseConfirmationProvider } from '../features/held-messages/ReleaseConfirmationProvider';
import { StartupNotice } from '../features/startup';
import { UpdateProvider } from '../features/update/UpdateProvider';
import { AppController } from './AppController';

export function Page() {
  const [main, setMain] = useState<HTMLElement | null>(null);
  return (
    <main ref={setMain} className="dark min-h-screen bg-base text-foreground">
      <PortalContainerContext value={main}>
        <TooltipProvider>
          <StartupNotice />
          <ReleaseConfirmationProvider>
            <PolicyGate>
              <UpdateProvider>
                <AppController />
              </UpdateProvider>
            </PolicyGate>
          </ReleaseConfirmationProvider>
        </TooltipProvider>
      </PortalContainerContext>
    </main>
  );
}
