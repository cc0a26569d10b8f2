// The application controller as the page shows it: inside the tooltip and release providers.
import { render } from '@testing-library/react';
import { AppController } from '../app/AppController';
import { TooltipProvider } from '../components/ui/Tooltip';
import { ReleaseConfirmationProvider } from '../features/held-messages';

export function renderAppController() {
  return render(
    <TooltipProvider>
      <ReleaseConfirmationProvider>
        <AppController />
      </ReleaseConfirmationProvider>
    </TooltipProvider>,
  );
}
