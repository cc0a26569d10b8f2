// The "Queue Tools" menu of the filters bar and the three dialogs it opens for the selected queue:
// the topology, the redrive (its module fetched the first time it opens) and the settings card.
import { lazy, Suspense, useState } from 'react';
import { ChevronDown, Network, RotateCcw, Settings, SlidersHorizontal } from 'lucide-react';
import type { CallerIdentity, QueueRecord } from '../../bridge/records';
import { Button } from '../../components/ui/Button';
import { Menu } from '../../components/ui/Menu';
import { QueueSettingsDialog } from './QueueSettingsDialog';
import type { Clipboard } from '../../components/ui/CopyButton';
import { TopologyDialog } from './TopologyDialog';

const RedriveDialog = lazy(() => import('../redrive/RedriveDialog'));

export type QueueTool = 'view-topology' | 'queue-redrive' | 'queue-settings';

export interface QueueToolsMenuProps {
  selectedQueue: QueueRecord | null;
  availableQueues: QueueRecord[];
  awsIdentity: CallerIdentity | null;
  isDeadLetterQueue(name: string): boolean;
  clipboard: Clipboard;
}

const ITEM_ICON = 'size-4 shrink-0';

export function QueueToolsMenu({ selectedQueue, availableQueues, awsIdentity, isDeadLetterQueue, clipboard }: QueueToolsMenuProps) {
  const [openTool, setOpenTool] = useState<QueueTool | null>(null);
  const noQueue = selectedQueue === null;
  const closeWith = (tool: QueueTool) => (open: boolean) => {
    if (!open) setOpenTool((current) => (current === tool ? null : current));
  };

  return (
    <>
      <Menu
        label="Queue tools"
        align="end"
        // The trigger is disabled without a queue, so an item is chosen only with one.
        onAction={(key) => setOpenTool(key as QueueTool)}
        sections={[
          {
            items: [
              { key: 'view-topology', label: 'View Topology', icon: <Network aria-hidden="true" className={ITEM_ICON} /> },
              { key: 'queue-redrive', label: 'Queue Redrive', icon: <RotateCcw aria-hidden="true" className={ITEM_ICON} /> },
              { key: 'queue-settings', label: 'Queue Settings', icon: <SlidersHorizontal aria-hidden="true" className={ITEM_ICON} /> },
            ],
          },
        ]}
        trigger={
          <Button
            size="sm"
            variant="bordered"
            className="action-button-secondary"
            disabled={noQueue}
            startContent={<Settings aria-hidden="true" className="size-3.5" />}
            endContent={<ChevronDown aria-hidden="true" className="size-3.5" />}
          >
            Queue Tools
          </Button>
        }
      />
      {selectedQueue !== null && openTool === 'view-topology' && (
        <TopologyDialog
          open
          onOpenChange={closeWith('view-topology')}
          queue={selectedQueue}
          availableQueues={availableQueues}
          clipboard={clipboard}
        />
      )}
      {selectedQueue !== null && openTool === 'queue-redrive' && (
        <Suspense fallback={null}>
          <RedriveDialog
            open
            onOpenChange={closeWith('queue-redrive')}
            sourceQueue={selectedQueue}
            availableQueues={availableQueues}
            awsIdentity={awsIdentity}
          />
        </Suspense>
      )}
      {openTool === 'queue-settings' && (
        <QueueSettingsDialog
          open
          onOpenChange={closeWith('queue-settings')}
          queue={selectedQueue}
          isDeadLetterQueue={isDeadLetterQueue}
        />
      )}
    </>
  );
}
