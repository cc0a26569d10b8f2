// The connected face of the application controller: it holds the state of the queue workspace and
// hands it to the main workspace. It exists only while connected, so a lost connection (a
// credentials failure, a saved new connection) leaves nothing of the previous workspace behind.
import { useState } from 'react';
import type { QueueRecord } from '../bridge/records';
import { useToast } from '../hooks/useToast';
import type { Connection } from '../features/connection/useConnection';
import { useStaging } from '../features/staging/useStaging';
import type { Destination } from '../features/workspace/AppRail';
import { MainWorkspace } from '../features/workspace/MainWorkspace';
import type { ActiveMode } from '../features/workspace/WorkspaceToolbar';

export interface ConnectedWorkspaceProps {
  connection: Connection;
  activeDestination: Destination;
  onSelectDestination(destination: Destination): void;
  onOpenSetup(): void;
}

export function ConnectedWorkspace({ connection, activeDestination, onSelectDestination, onOpenSetup }: ConnectedWorkspaceProps) {
  const toast = useToast();
  // The queue selection, the view state and the fetch controls take these places.
  const [selectedQueue] = useState<QueueRecord | null>(null);
  const [activeMode, setActiveMode] = useState<ActiveMode>('live');
  const staging = useStaging(selectedQueue);

  return (
    <MainWorkspace
      connection={connection}
      staging={staging}
      toast={toast}
      activeDestination={activeDestination}
      onSelectDestination={onSelectDestination}
      onOpenSetup={onOpenSetup}
      selectedQueue={selectedQueue}
      isLiveTailing={false}
      isFetching={false}
      activeMode={activeMode}
      onActiveModeChange={setActiveMode}
      selectedMessageId={null}
      isFacetPanelOpen={false}
    />
  );
}
