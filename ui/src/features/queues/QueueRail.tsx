// The queue rail: the region's queues grouped by type and dead-letter role, filtered by name and
// type, with the load banner and, in Inspect mode, the fetch controls. It collapses to a strip.
import { useEffect, useMemo, useRef, useState, type JSX } from 'react';
import { CircleAlert, PanelLeftClose, PanelLeftOpen, RotateCw, Search } from 'lucide-react';
import type { QueueRecord } from '../../bridge/records';
import { Skeleton } from '../../components/ui/Skeleton';
import { BoundedText, titleOf } from '../../components/ui/BoundedText';
import { cn } from '../../lib/cn';
import { FetchControlsSection, type FetchControls } from '../fetch';
import type { Connection } from '../connection';
import { SearchField, type SearchFieldHandle } from '../send';
import { QueueLoadBanner } from './QueueLoadBanner';
import { displayQueueName, groupQueues, type QueueTypeFilter } from './queueList';
import type { QueueCatalogue } from './useQueueCatalogue';

export const RAIL_COLLAPSED_STORAGE_KEY = 'ombrel.queueRailCollapsed';

function readCollapsed(): boolean {
  try {
    return window.localStorage.getItem(RAIL_COLLAPSED_STORAGE_KEY) === 'true';
  } catch {
    return false;
  }
}

function writeCollapsed(collapsed: boolean): void {
  try {
    window.localStorage.setItem(RAIL_COLLAPSED_STORAGE_KEY, String(collapsed));
  } catch {
    // The flag is a convenience; a storage that refuses it changes nothing else.
  }
}

const TYPE_FILTERS: { value: QueueTypeFilter; label: string }[] = [
  { value: 'all', label: 'All' },
  { value: 'standard', label: 'Standard' },
  { value: 'fifo', label: 'FIFO' },
  { value: 'dlq', label: 'DLQ' },
];

export interface QueueRailProps {
  catalogue: QueueCatalogue;
  connection: Connection;
  fetch: FetchControls;
  /** Count of staged actions per queue id (the staging controller's). */
  stagedCountByQueueId: Record<string, number>;
  /** Inspect mode only. */
  showOperations: boolean;
}

export function QueueRail({ catalogue, connection, fetch, stagedCountByQueueId, showOperations }: QueueRailProps): JSX.Element {
  const { queues, selectedQueue, loadBanner, isDeadLetterQueue } = catalogue;
  const isLoading = connection.isLoadingQueues;
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const [filterText, setFilterText] = useState('');
  const [typeFilter, setTypeFilter] = useState<QueueTypeFilter>('all');
  const filterField = useRef<SearchFieldHandle>(null);

  useEffect(() => writeCollapsed(collapsed), [collapsed]);

  // Once the queues have loaded, the filter field is where the user goes next.
  const wasLoading = useRef(isLoading);
  useEffect(() => {
    if (wasLoading.current && !isLoading && !collapsed) filterField.current?.focus();
    wasLoading.current = isLoading;
  }, [isLoading, collapsed]);

  const groups = useMemo(
    () => groupQueues(queues, filterText, typeFilter, isDeadLetterQueue),
    [queues, filterText, typeFilter, isDeadLetterQueue],
  );
  const shownCount = groups.reduce((sum, group) => sum + group.queues.length, 0);

  if (collapsed) {
    const stagedElsewhere = Object.entries(stagedCountByQueueId).some(
      ([queueId, count]) => count > 0 && queueId !== selectedQueue?.id,
    );
    const expandLabel = stagedElsewhere ? 'Expand queue list — staged actions on other queues' : 'Expand queue list';
    return (
      <aside className="queue-sidebar queue-sidebar--collapsed flex flex-col" aria-label="Queues">
        <button
          type="button"
          className="queue-rail-strip"
          aria-label={expandLabel}
          title={expandLabel}
          onClick={() => setCollapsed(false)}
        >
          <span className="queue-rail-strip__icon relative">
            <PanelLeftOpen aria-hidden="true" className="size-4" />
            {stagedElsewhere && <span aria-hidden="true" className="queue-rail-strip__staged-dot absolute" />}
          </span>
          <span className="queue-rail-strip__label">Queues</span>
        </button>
        {loadBanner && (
          <button
            type="button"
            className="queue-rail-strip__retry queue-rail-toggle mx-auto text-accent-danger"
            aria-label="Retry queue loading"
            title={`${loadBanner.title} ${loadBanner.guidance}`}
            onClick={() => void catalogue.retryQueues()}
          >
            <RotateCw aria-hidden="true" className="size-4" />
          </button>
        )}
      </aside>
    );
  }

  return (
    <aside className="queue-sidebar flex flex-col" aria-label="Queues">
      <div className="queue-sidebar__header">
        <h2 className="queue-sidebar__title">Queues</h2>
        <div className="queue-sidebar__header-meta">
          <span className="queue-sidebar__count">{isLoading ? '...' : shownCount.toLocaleString()}</span>
          <button
            type="button"
            className="queue-rail-toggle"
            aria-label="Collapse queue list"
            title="Collapse queue list"
            onClick={() => setCollapsed(true)}
          >
            <PanelLeftClose aria-hidden="true" className="size-4" />
          </button>
        </div>
      </div>
      <div className="queue-sidebar__search">
        <SearchField
          handle={filterField}
          fieldSize="sm"
          inputClassName="text-caption"
          startContent={<Search aria-hidden="true" className="size-3.5 shrink-0 text-tertiary" />}
          type="text"
          aria-label="Filter queues"
          placeholder="Filter queues..."
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          value={filterText}
          onValueChange={setFilterText}
        />
        <div className="queue-type-filter" role="group" aria-label="Filter queues by type">
          {TYPE_FILTERS.map(({ value, label }) => (
            <button
              key={value}
              type="button"
              aria-pressed={typeFilter === value}
              className={cn('queue-type-filter__option', typeFilter === value && 'queue-type-filter__option--active')}
              onClick={() => setTypeFilter(value)}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      {loadBanner && (
        <div className="px-3 pb-2">
          <QueueLoadBanner banner={loadBanner} onRetry={() => void catalogue.retryQueues()} />
        </div>
      )}
      <div className="queue-rail-scroll min-h-0 flex-1 overflow-y-auto px-2 pb-3">
        {isLoading ? (
          <div aria-busy="true" aria-label="Loading queues" className="flex flex-col gap-3 px-2 pt-2">
            {[0, 1, 2].map((row) => (
              <div key={row} className="flex flex-col gap-1.5">
                <Skeleton className="h-3 w-3/4 rounded-2" />
                <Skeleton className="h-2.5 w-1/2 rounded-2" />
              </div>
            ))}
          </div>
        ) : groups.length === 0 ? (
          <div className="queue-rail-empty">
            <p className="queue-rail-empty__title">No queues match these filters</p>
            <p className="queue-rail-empty__description">Try a different type or clear the search.</p>
          </div>
        ) : (
          groups.map((group) => (
            <section key={group.label} className="queue-rail-section" aria-label={group.label}>
              <div className="queue-rail-section__header">
                <span className="queue-rail-section__label">{group.label}</span>
                <span className="queue-rail-section__count">{group.queues.length.toLocaleString()}</span>
              </div>
              <div className="queue-rail-section__body">
                {group.queues.map((queue) => (
                  <QueueListItem
                    key={queue.url}
                    queue={queue}
                    active={queue.url === selectedQueue?.url}
                    failureMessage={catalogue.queueLoadFailureMessagesByUrl[queue.url]}
                    hasStagedActions={(stagedCountByQueueId[queue.id] ?? 0) > 0}
                    onSelect={() => void catalogue.selectQueue(queue)}
                  />
                ))}
              </div>
            </section>
          ))
        )}
      </div>
      {showOperations && <FetchControlsSection fetch={fetch} hasSelectedQueue={selectedQueue !== null} />}
    </aside>
  );
}

interface QueueListItemProps {
  queue: QueueRecord;
  active: boolean;
  failureMessage: string | undefined;
  hasStagedActions: boolean;
  onSelect(): void;
}

function QueueListItem({ queue, active, failureMessage, hasStagedActions, onSelect }: QueueListItemProps) {
  const failed = failureMessage !== undefined;
  return (
    <button
      type="button"
      className={cn('queue-list-item', active ? 'queue-list-item--active' : 'queue-list-item--inactive')}
      aria-current={active || undefined}
      data-load-failed={failed ? 'true' : undefined}
      title={titleOf(failed ? `${queue.name} — ${failureMessage}` : queue.name)}
      onClick={onSelect}
    >
      <span className={cn('queue-list-item__name', active ? 'queue-list-item__name--active' : 'queue-list-item__name--inactive')}>
        <BoundedText text={displayQueueName(queue.name)} />
      </span>
      {failed && <CircleAlert aria-label="Summary failed to load" className="size-3.5 shrink-0 text-accent-danger" />}
      {hasStagedActions && (
        <span
          aria-label="Has staged actions"
          role="img"
          className="ml-auto size-1.5 shrink-0 animate-pulse rounded-full bg-accent-warning"
        />
      )}
    </button>
  );
}
