// The workspace's top bar: the viewer modes, the window's drag area, the identity of the
// connection, the region menu and the Live badge.
import { ChevronDown, Globe, Inbox, Plug, Radio, TextSearch, User } from 'lucide-react';
import type { QueueRecord } from '../../bridge/records';
import { Button } from '../../components/ui/Button';
import { Chip } from '../../components/ui/Chip';
import { Menu } from '../../components/ui/Menu';
import { SegmentedTabs } from '../../components/ui/SegmentedTabs';
import { connectionLabel, identityLabel, REGIONS, type Connection } from '../connection';

/** "live" is shown as Inspect, "dlq" as Staged. */
export type ActiveMode = 'live' | 'dlq';

const REGION_ITEMS = [{ items: REGIONS.map((region) => ({ key: region.id, label: region.id })) }];

export interface WorkspaceToolbarProps {
  connection: Connection;
  selectedQueue: QueueRecord | null;
  activeMode: ActiveMode;
  onActiveModeChange(mode: ActiveMode): void;
  stagedCount: number;
  /** The selected queue is followed live. */
  isLiveTailing: boolean;
}

export function WorkspaceToolbar({
  connection,
  selectedQueue,
  activeMode,
  onActiveModeChange,
  stagedCount,
  isLiveTailing,
}: WorkspaceToolbarProps) {
  const noQueue = selectedQueue === null;
  const connectionText = connectionLabel(connection.currentAwsConfig);
  const identityText = identityLabel(connection.awsIdentity, connection.currentAwsConfig);
  return (
    <header className="workspace-toolbar context-bar-rail flex h-12 shrink-0 items-center gap-3 px-3 select-none">
      <SegmentedTabs
        label="Viewer modes"
        selectedKey={activeMode}
        onSelect={(key) => onActiveModeChange(key as ActiveMode)}
        items={[
          { key: 'live', label: 'Inspect', icon: TextSearch, disabled: noQueue },
          { key: 'dlq', label: 'Staged', icon: Inbox, disabled: noQueue, badge: stagedCount.toLocaleString() },
        ]}
      />
      {/* The shell moves the window when the primary button is pressed here (docs/bridge.md). */}
      <div data-testid="window-drag-region" data-window-drag-region="" className="h-full min-w-0 flex-1" />
      <div
        data-testid="identity-box"
        className="context-bar-identity flex h-8 max-w-[34rem] min-w-0 items-center gap-2 rounded-3 border px-3 text-caption text-secondary"
      >
        <User aria-hidden="true" className="size-3.5 shrink-0 text-tertiary" />
        <span className="truncate" title={connectionText}>
          {connectionText}
        </span>
        <span aria-hidden="true" className="text-edge-strong">
          |
        </span>
        <Plug aria-hidden="true" className="size-3.5 shrink-0 text-tertiary" />
        <span className="truncate" title={identityText}>
          {identityText}
        </span>
      </div>
      <Menu
        label="Region selection"
        align="end"
        className="max-h-[400px] overflow-y-auto"
        sections={REGION_ITEMS}
        onAction={(region) => void connection.setCurrentRegion(region)}
        trigger={
          <Button
            variant="bordered"
            size="sm"
            startContent={<Globe aria-hidden="true" className="size-3.5" />}
            endContent={<ChevronDown aria-hidden="true" className="size-3.5 text-muted" />}
          >
            {connection.currentRegion}
          </Button>
        }
      />
      {/* The badge belongs to the selected queue: without one, no tail is shown. */}
      {isLiveTailing && !noQueue && (
        <Chip color="success">
          <Radio aria-hidden="true" className="size-3.5" />
          Live
        </Chip>
      )}
    </header>
  );
}
