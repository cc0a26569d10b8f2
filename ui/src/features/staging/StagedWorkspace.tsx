// The Staged workspace: the selected queue's staged actions in a table, with a toolbar to clear or
// publish them, a remove button on every row, and the buttons that settle actions left uncertain
// by a run.
import type { ReactNode } from 'react';
import { Inbox, ListChecks, Send, Trash2 } from 'lucide-react';
import type { QueueRecord, StagedAction } from '../../bridge/records';
import { Button } from '../../components/ui/Button';
import { Chip } from '../../components/ui/Chip';
import { EmptyState } from '../../components/ui/EmptyState';
import { Tooltip } from '../../components/ui/Tooltip';
import { cn } from '../../lib/cn';
import { formatDateTime } from '../../lib/format';
import { useOutcomeResolution, type OutcomeResolution } from './OutcomeActions';
import { actionLabel, failureAdvice, rowChips, summarizeByType, type StateChip } from './actionTypes';
import { StagedTypeDot, StagedTypeSummary } from './StagedTypeSummary';
import { BoundedText, titleOf } from '../../components/ui/BoundedText';

export interface StagedWorkspaceProps {
  stagedActions: StagedAction[];
  selectedQueue: QueueRecord | null;
  onRemoveAction(action: StagedAction): void;
  onClearActions(): void;
  /** Opens the publish dialog. */
  onPublishActions(): void;
  /** Reads the selected queue's staged actions again. */
  onRefreshActions(): void | Promise<void>;
  onActionError(refusal: unknown, fallback: string): void;
}

const COLUMNS = 'grid grid-cols-[160px_150px_minmax(0,1fr)_64px] items-center gap-x-3 px-4';

export function StagedWorkspace(props: StagedWorkspaceProps) {
  const { stagedActions, selectedQueue } = props;
  const resolution = useOutcomeResolution({ onRefreshActions: props.onRefreshActions, onActionError: props.onActionError });

  if (selectedQueue === null) {
    return (
      <EmptyPane
        icon={<Inbox aria-hidden="true" />}
        title="Select a queue"
        description="Choose a queue from the left rail to review staged actions."
      />
    );
  }
  if (stagedActions.length === 0) {
    return (
      <EmptyPane
        icon={<ListChecks aria-hidden="true" />}
        title="No staged messages"
        description="Stage actions in Inspect Messages to review and publish them here."
      />
    );
  }

  const showSummary = summarizeByType(stagedActions).length > 1;
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div role="toolbar" aria-label="Staged actions" className="workspace-toolbar flex h-12 shrink-0 items-center justify-between gap-3 px-4">
        {showSummary ? (
          <StagedTypeSummary
            actions={stagedActions}
            separated
            className="hidden min-w-0 items-center gap-2 text-caption text-secondary lg:flex"
          />
        ) : (
          <span />
        )}
        <div className="flex items-center gap-2">
          <Button size="sm" variant="flat" onClick={props.onClearActions}>
            Clear Queue Actions
          </Button>
          <Button size="sm" color="primary" startContent={<Send aria-hidden="true" className="size-4" />} onClick={props.onPublishActions}>
            Publish Actions
          </Button>
        </div>
      </div>
      <div role="table" aria-label="Staged actions" aria-rowcount={stagedActions.length + 1} className="min-h-0 flex-1 overflow-y-auto">
        <div role="rowgroup" className="sticky top-0 z-10 border-b border-edge-subtle bg-base">
          <div role="row" className={COLUMNS}>
            <div role="columnheader" className="table-header-cell table-header-cell--caps">
              Staged
            </div>
            <div role="columnheader" className="table-header-cell table-header-cell--caps">
              Action
            </div>
            <div role="columnheader" className="table-header-cell table-header-cell--caps">
              Message
            </div>
            <div role="columnheader" className="table-header-cell table-header-cell--caps table-header-cell--end">
              Actions
            </div>
          </div>
        </div>
        <div role="rowgroup">
          {stagedActions.map((action) => (
            <StagedRow key={action.id} action={action} resolution={resolution} onRemove={props.onRemoveAction} />
          ))}
        </div>
      </div>
      {resolution.dialog}
    </div>
  );
}

function EmptyPane({ icon, title, description }: { icon: ReactNode; title: string; description: string }) {
  return (
    <div className="panel-empty-state">
      <EmptyState icon={icon} title={title} description={description} />
    </div>
  );
}

function StateChipView({ chip }: { chip: StateChip | null }) {
  return chip && <Chip color={chip.tone}>{chip.text}</Chip>;
}

function StagedRow({
  action,
  resolution,
  onRemove,
}: {
  action: StagedAction;
  resolution: OutcomeResolution;
  onRemove(action: StagedAction): void;
}) {
  const label = actionLabel(action);
  const chips = rowChips(action);
  const advice = failureAdvice(action);
  return (
    <div role="row" data-message-id={action.message_id} className={cn(COLUMNS, 'min-h-11 py-2 odd:bg-transparent even:bg-surface hover:bg-surface-hover')}>
      <div role="cell" className="text-caption text-secondary">
        {formatDateTime(action.updated_at)}
      </div>
      <div role="cell" className="flex min-w-0 items-center gap-2 text-control">
        <StagedTypeDot type={action.action_type} />
        <span title={titleOf(label)} className="truncate">
          <BoundedText text={label} />
        </span>
      </div>
      <div role="cell" className="flex min-w-0 flex-wrap items-center gap-2 text-control">
        <span
          title={titleOf(action.message_id)}
          className={cn('truncate font-mono text-detail text-foreground', action.action_type === 'delete' && 'line-through')}
        >
          <BoundedText text={action.message_id} />
        </span>
        {action.target_queue_name && <span className="truncate text-secondary">
            <BoundedText text={`→ ${action.target_queue_name}`} />
          </span>}
        <StateChipView chip={chips.last} />
        {action.last_reason && (
          <span title={titleOf(action.last_reason)} className="min-w-0 truncate text-caption text-tertiary">
            <BoundedText text={action.last_reason} />
          </span>
        )}
        {advice !== null && <span className="min-w-0 text-caption text-secondary">{advice}</span>}
        <StateChipView chip={chips.state} />
        {resolution.buttonsFor(action)}
      </div>
      <div role="cell" className="flex justify-end">
        <Tooltip content="Remove staged action">
          <Button size="sm" variant="light" color="danger" iconOnly aria-label="Remove staged action" onClick={() => onRemove(action)}>
            <Trash2 aria-hidden="true" className="size-4" />
          </Button>
        </Tooltip>
      </div>
    </div>
  );
}
