// The application controller: the start screen until a connection test passes, the main workspace
// after it, and the connection setup dialog over either when it is open.
import { useCallback, useEffect, useState } from 'react';
import type { HeldMessagesStayHidden, SecretLeftInKeyring, SessionOnlyConnection } from '../bridge/records';
import { WindowNotice } from '../components/ui/WindowNotice';
import { ConnectionSetupDialog } from '../features/connection/ConnectionSetupDialog';
import { SessionOnlyNotice } from '../features/connection/SessionOnlyNotice';
import { StartScreen } from '../features/connection/StartScreen';
import { useConnection } from '../features/connection/useConnection';
import { type HeldNotice, stayHiddenText } from '../features/connection/useRegionSwitch';
import { useFetchSettings } from '../features/fetch/useFetchSettings';
import { useListSort } from '../features/messages/useMessageQuery';
import {
  forgetSecretLeftInKeyring,
  readSecretLeftInKeyring,
  SECRET_LEFT_TITLE,
  secretLeftText,
} from '../features/settings/secretLeftInKeyring';
import { usePayloadSettings } from '../features/settings/usePayloadSettings';
import type { Destination } from '../features/workspace/AppRail';
import { ConnectedWorkspace } from './ConnectedWorkspace';

// Over the workspace after a region switch or a save whose release left messages hidden, until
// dismissed.
export const HELD_NOTICE_TITLE = 'Some held messages stay hidden';

export function AppController() {
  const connection = useConnection();
  // The payload settings outlive the Settings screen's visits (and a change of connection).
  const payloadSettings = usePayloadSettings();
  // What the user set in the queue workspace (fetch count, visibility, the live tail, the list's
  // sort) outlives the workspace too: a connection lost and regained keeps it.
  const fetchSettings = useFetchSettings();
  const listSort = useListSort();
  const [activeDestination, setActiveDestination] = useState<Destination>('queues');
  const [isSetupOpen, setSetupOpen] = useState(false);
  const openSetup = useCallback(() => setSetupOpen(true), []);
  const closeSetup = useCallback(() => setSetupOpen(false), []);
  const { credentialsUpdated } = connection;
  // Set when the latest saved connection holds for this run only; kept over the workspace until
  // dismissed or replaced by the next save.
  const [sessionOnly, setSessionOnly] = useState<SessionOnlyConnection | null>(null);
  const dismissSessionOnly = useCallback(() => setSessionOnly(null), []);
  // Set when the purge before this page's start left the connection's secret in the keyring; shown
  // by this page only, until dismissed.
  const [secretLeft, setSecretLeft] = useState<SecretLeftInKeyring | null>(readSecretLeftInKeyring);
  useEffect(forgetSecretLeftInKeyring, []);
  const dismissSecretLeft = useCallback(() => setSecretLeft(null), []);
  // Set when the release before the latest save left held messages hidden, until dismissed.
  const [savedHeld, setSavedHeld] = useState<HeldNotice | null>(null);
  const { heldNotice, dismissHeldNotice } = connection;
  const shownHeld = heldNotice ?? savedHeld;
  const dismissHeld = useCallback(() => {
    dismissHeldNotice();
    setSavedHeld(null);
  }, [dismissHeldNotice]);
  // The workspace goes away with the old connection, so the queue workspace starts afresh.
  const onCredentialsUpdated = useCallback(
    (saved: SessionOnlyConnection | HeldMessagesStayHidden | null) => {
      setSessionOnly(saved && 'reason' in saved ? saved : null);
      const hidden = saved?.held_messages_stay_hidden;
      setSavedHeld(hidden ? stayHiddenText(hidden) : null);
      void credentialsUpdated();
    },
    [credentialsUpdated],
  );

  // The frame is the window's height: the session-only notice takes its place at the top, and the
  // screen below (its own height the window's, its overflow hidden) shrinks to the rest.
  return (
    <div data-testid="app-frame" className="flex h-screen flex-col overflow-hidden bg-base">
      {secretLeft && (
        <WindowNotice
          title={SECRET_LEFT_TITLE}
          description={secretLeftText(secretLeft)}
          dismissLabel="Dismiss keyring notice"
          onDismiss={dismissSecretLeft}
        />
      )}
      {sessionOnly && <SessionOnlyNotice sessionOnly={sessionOnly} onDismiss={dismissSessionOnly} />}
      {shownHeld && (
        <WindowNotice
          title={HELD_NOTICE_TITLE}
          description={shownHeld.description}
          details={shownHeld.details}
          dismissLabel="Dismiss held messages notice"
          onDismiss={dismissHeld}
        />
      )}
      {connection.isConnected ? (
        <ConnectedWorkspace
          connection={connection}
          payloadSettings={payloadSettings}
          fetchSettings={fetchSettings}
          listSort={listSort}
          activeDestination={activeDestination}
          onSelectDestination={setActiveDestination}
          onOpenSetup={openSetup}
        />
      ) : (
        <StartScreen connection={connection} onOpenSetup={openSetup} />
      )}
      {isSetupOpen && <ConnectionSetupDialog onClose={closeSetup} onCredentialsUpdated={onCredentialsUpdated} />}
    </div>
  );
}
