// The update layer of the page: it sits inside the policy gate (so nothing is checked before the
// policies are accepted) and inside the release provider (whose confirmation it asks before
// restarting), and wraps the application controller. Outside the desktop shell it stays idle.
import { useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import { MENU_COMMAND_EVENT } from '../../bridge/events';
import { isInsideShell } from '../../bridge/transport';
import { useEventSubscription } from '../../hooks/useEventSubscription';
import { useReleaseConfirmation } from '../held-messages';
import { UpdateController, type UpdateStatus } from './updateController';
import { UpdateDialog } from './UpdateDialog';

export const CHECK_FOR_UPDATES_COMMAND = 'check-for-updates';

export interface Updater {
  status: UpdateStatus;
  controller: UpdateController;
}

/** The update state for the page's life: the automatic check, the menu command and the status. */
export function useUpdater(): Updater {
  const releases = useReleaseConfirmation();
  const [controller] = useState(() => new UpdateController(releases));
  const insideShell = isInsideShell();

  useEventSubscription<unknown>(
    MENU_COMMAND_EVENT,
    (id) => {
      if (id === CHECK_FOR_UPDATES_COMMAND) controller.menuCheck();
    },
    'Failed to listen for update menu commands',
    insideShell,
    'warn',
  );

  useEffect(() => {
    if (!insideShell) return;
    controller.start();
    return () => controller.stop();
  }, [controller, insideShell]);

  const status = useSyncExternalStore(controller.subscribe, controller.getStatus);
  return { status, controller };
}

export function UpdateProvider({ children }: { children: ReactNode }) {
  const { status, controller } = useUpdater();
  return (
    <>
      {children}
      <UpdateDialog
        status={status}
        onInstall={() => void controller.install()}
        onLater={() => controller.later()}
        onTryAgain={() => controller.tryAgain()}
        onClose={() => controller.close()}
        onDismiss={() => controller.dismiss()}
      />
    </>
  );
}
