// The message list pane: the selection bar, the list of cached messages (only the rows in view
// exist as elements), the row menu, "Load older messages", and the pane's loading, error and
// empty states.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { ArrowUpDown, Inbox, ListFilter, MailX, Send, Trash2 } from 'lucide-react';
import type { CacheStats, CachedMessage, MessageSummary, QueueRecord, StagedAction } from '../../bridge/records';
import { Button } from '../../components/ui/Button';
import { Checkbox } from '../../components/ui/Checkbox';
import { Chip } from '../../components/ui/Chip';
import { EmptyState } from '../../components/ui/EmptyState';
import { InlineNotice } from '../../components/ui/InlineNotice';
import { Skeleton } from '../../components/ui/Skeleton';
import { Spinner } from '../../components/ui/Spinner';
import { Tooltip } from '../../components/ui/Tooltip';
import type { ToastVariant } from '../../hooks/useToast';
import { prettyJsonText } from '../../lib/json';
import type { MessageViewState } from '../filters';
import { ROW_HEIGHT, virtualWindow } from './listGeometry';
import { MessageRow, type RowHandlers } from './MessageRow';
import { RowMenu, type RowMenuState } from './RowMenu';
import type { Staging } from '../staging';
import type { MessageQuery } from './useMessageQuery';
import { useLatest } from '../../hooks/useLatest';

export interface MessageListProps {
  selectedQueue: QueueRecord | null;
  query: MessageQuery;
  view: MessageViewState;
  /** The selected queue's cache statistics (an empty cache and a filtered-out cache read differently). */
  cacheStats: CacheStats | null;
  /** The queue list is loading, the region shown, and the number of its queues (no queue selected). */
  isLoadingQueues: boolean;
  region: string;
  queueCount: number;
  /** A fetch of the selected queue is running. */
  isFetchingSelectedQueue: boolean;
  staging: Staging;
  ensureMessageDetail(messageId: string): Promise<CachedMessage | undefined>;
  clipboard: { copiedKey: string | null; copy(key: string, text: string): Promise<void> };
  showToast(message: string, variant?: ToastVariant): void;
  /** False while the Inspect workspace is hidden: the list is then not measured. */
  isShown?: boolean;
}

const numberFormat = new Intl.NumberFormat();
const PLACEHOLDER_ROWS = 8;

export function MessageList(props: MessageListProps) {
  const { selectedQueue, query, view, staging } = props;
  if (selectedQueue === null) {
    return props.isLoadingQueues ? (
      <div className="panel-empty-state flex-col gap-3">
        <Spinner size="lg" color="primary" />
        <div className="panel-empty-copy">
          <p className="panel-empty-title">Loading queues...</p>
          <p className="panel-empty-description">Fetching queue list for {props.region}.</p>
        </div>
      </div>
    ) : (
      <EmptyState
        icon={<Inbox aria-hidden="true" />}
        title="Select a queue"
        description="Choose a queue from the sidebar to inspect its messages."
        hint={`${numberFormat.format(props.queueCount)} queue${props.queueCount === 1 ? '' : 's'} in ${props.region}`}
      />
    );
  }

  const rows = query.messageRows;
  const cachedCount = props.cacheStats?.message_count ?? 0;
  let body;
  if ((props.isFetchingSelectedQueue || query.isLoadingRows) && query.totalCount === 0) {
    body = <PlaceholderRows />;
  } else if (rows.length > 0) {
    body = <LoadedList {...props} rows={rows} />;
  } else if (view.filtersInForce && cachedCount > 0) {
    body = (
      <EmptyState
        icon={<ListFilter aria-hidden="true" />}
        title="No messages match your filters"
        description="Try adjusting your search or date range to find what you're looking for."
        action={{ label: 'Clear all filters', onPress: view.clearFilters }}
      />
    );
  } else {
    body = (
      <EmptyState
        icon={<MailX aria-hidden="true" />}
        title="No messages cached"
        description="Use the fetch controls in the left Operations panel to load messages from this queue."
      />
    );
  }

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <SelectionBar query={query} staging={staging} />
      {query.rowQueryError !== null && (
        <InlineNotice
          tone="danger"
          className="mx-3 mt-2"
          title="Unable to load cached messages"
          description={query.rowQueryError}
          endContent={
            <Button size="sm" variant="flat" color="danger" aria-label="Retry message query" onClick={query.refreshQuery}>
              Retry
            </Button>
          }
        />
      )}
      {body}
      {(query.hasNextPage || query.isLoadingNextPage) && (
        <div className="flex shrink-0 items-center justify-between gap-3 border-t border-edge-subtle px-4 py-2">
          <span className="font-mono text-micro text-tertiary tabular-nums">
            Showing {numberFormat.format(rows.length)} of {numberFormat.format(query.totalCount)} messages
          </span>
          <Button
            size="sm"
            color="primary"
            disabled={query.nextCursor === null || query.isLoadingNextPage}
            onClick={query.loadNextPage}
          >
            {query.isLoadingNextPage ? 'Loading older messages...' : 'Load older messages'}
          </Button>
        </div>
      )}
    </div>
  );
}

function PlaceholderRows() {
  return (
    <div aria-hidden="true" className="flex flex-col">
      {Array.from({ length: PLACEHOLDER_ROWS }, (_, i) => (
        <div key={i} className="message-list-row px-3" style={{ height: ROW_HEIGHT }}>
          <Skeleton className="size-4" />
          <Skeleton className="h-3 w-28" />
          <span />
          <span />
          <Skeleton className="h-3 w-3/4" />
          <span />
        </div>
      ))}
    </div>
  );
}

const BULK_ACTIONS = [
  { type: 'delete', label: 'Stage Delete', color: 'danger', Icon: Trash2 },
  { type: 'send', label: 'Stage Send', color: 'primary', Icon: Send },
] as const;

function SelectionBar({ query, staging }: { query: MessageQuery; staging: Staging }) {
  const loaded = query.messageRows.length;
  const selected = query.selectedMessageIds.size;
  const { stageSelected } = staging;
  return (
    <div role="toolbar" aria-label="Message selection" className="flex h-12 shrink-0 items-center justify-between gap-3 border-b border-edge-subtle px-4">
      <Checkbox checked={loaded > 0 && selected === loaded} onCheckedChange={query.toggleAllFilteredSelection}>
        Select all
      </Checkbox>
      <div inert={selected === 0} className={selected === 0 ? 'invisible flex items-center gap-2' : 'flex items-center gap-2'}>
        <Chip color="primary">{numberFormat.format(selected)} selected</Chip>
        {BULK_ACTIONS.map(({ type, label, color, Icon }) => (
          <Tooltip key={type} content={label}>
            <Button
              size="sm"
              variant="flat"
              color={color}
              iconOnly
              aria-label={label}
              disabled={stageSelected === undefined}
              onClick={() => stageSelected?.(type)}
            >
              <Icon aria-hidden="true" className="size-4" />
            </Button>
          </Tooltip>
        ))}
      </div>
    </div>
  );
}

const NO_STAGED = undefined;

function LoadedList(props: MessageListProps & { rows: MessageSummary[] }) {
  const { query, view, staging, rows, selectedQueue } = props;
  const container = useRef<HTMLDivElement>(null);
  const [offset, setOffset] = useState(() => query.scrollOffsetRef.current);
  const [viewportHeight, setViewportHeight] = useState(() => query.viewportHeightRef.current);
  const [menu, setMenu] = useState<RowMenuState | null>(null);
  const isShown = props.isShown ?? true;
  const queueUrl = selectedQueue?.url;

  // Measure the viewport while the list is shown, and put the list back where it was.
  useLayoutEffect(() => {
    const element = container.current;
    if (!isShown || element === null) return;
    const measure = () => {
      // A zero height is a list not laid out yet; keep the assumed height until it is.
      if (element.clientHeight > 0) {
        query.viewportHeightRef.current = element.clientHeight;
        setViewportHeight(element.clientHeight);
      }
    };
    measure();
    const remembered = query.scrollOffsetRef.current;
    if (element.scrollTop !== remembered) element.scrollTop = remembered;
    setOffset(remembered);
    if (typeof ResizeObserver !== 'undefined') {
      const observer = new ResizeObserver(measure);
      observer.observe(element);
      return () => observer.disconnect();
    }
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [isShown, queueUrl, rows.length, query.scrollOffsetRef, query.viewportHeightRef]);

  // resetScroll: back to the top.
  const seenReset = useRef(query.scrollResetCount);
  useEffect(() => {
    if (seenReset.current === query.scrollResetCount) return;
    seenReset.current = query.scrollResetCount;
    if (container.current) container.current.scrollTop = 0;
    setOffset(0);
  }, [query.scrollResetCount]);

  // The offset is read at most once per animation frame.
  const frame = useRef<number | null>(null);
  const onScroll = useCallback(() => {
    setMenu(null);
    if (frame.current !== null) return;
    frame.current = requestFrame(() => {
      frame.current = null;
      const top = container.current?.scrollTop ?? 0;
      query.scrollOffsetRef.current = top;
      setOffset(top);
    });
  }, [query.scrollOffsetRef]);
  useEffect(() => () => cancelFrame(frame.current), []);

  const latest = useLatest(props);
  const copyRow = useCallback(async (messageId: string) => {
    const { ensureMessageDetail, clipboard, showToast } = latest.current;
    let detail: CachedMessage | undefined;
    try {
      detail = await ensureMessageDetail(messageId);
    } catch (error) {
      console.error('Failed to load message details:', error);
    }
    if (detail === undefined) {
      showToast('Failed to load message details', 'error');
      return;
    }
    await clipboard.copy(messageId, prettyJsonText(detail.resolved_body ?? detail.body));
  }, [latest]);

  const handlers = useMemo<RowHandlers>(
    () => ({
      onSelect: (messageId) => latest.current.view.selectMessage(messageId),
      onToggle: (messageId) => latest.current.query.toggleMessageSelection(messageId),
      onCopy: (messageId) => void copyRow(messageId),
      onOpenMenu: (row, x, y, opener, opening) => setMenu({ row, x, y, opener, opening }),
      onKeyDown: (event: KeyboardEvent<HTMLDivElement>, index: number, messageId: string) => {
        if (event.target !== event.currentTarget) return;
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          latest.current.view.selectMessage(messageId);
          return;
        }
        if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
        event.preventDefault();
        const step = event.key === 'ArrowDown' ? 1 : -1;
        const next = container.current?.querySelector<HTMLElement>(`[data-row-index="${index + step}"]`);
        if (next) next.focus();
        else if (container.current) container.current.scrollTop += step * ROW_HEIGHT;
      },
    }),
    [copyRow, latest],
  );

  const { start, end, before, after } = virtualWindow(offset, viewportHeight, rows.length);
  const rendered: MessageSummary[] = rows.slice(start, end);
  const stagedByMessageId = staging.stagedByMessageId;
  const copiedKey = props.clipboard.copiedKey;
  const menuStaged: StagedAction | undefined = menu ? stagedByMessageId.get(menu.row.message_id) : NO_STAGED;

  return (
    <div role="grid" aria-label="Messages" aria-rowcount={rows.length} className="flex min-h-0 flex-1 flex-col">
      <div role="rowgroup" className="shrink-0 border-b border-edge-subtle">
        <div role="row" className="message-list-header px-3">
          <div role="columnheader" />
          <div role="columnheader">
            <button type="button" className="table-header-button cursor-pointer hover:text-secondary" onClick={query.toggleSortDirection}>
              Sent Date
              <ArrowUpDown aria-hidden="true" className="size-3" />
            </button>
          </div>
          <div role="columnheader" aria-label="Payload status" />
          <div role="columnheader" aria-label="Staged action" />
          <div role="columnheader" className="table-header-cell">
            Preview
          </div>
          <div role="columnheader" />
        </div>
      </div>
      <div ref={container} className="min-h-0 flex-1 overflow-y-auto" onScroll={onScroll}>
        <div role="rowgroup">
          {before > 0 && <div aria-hidden="true" style={{ height: before }} />}
          {rendered.map((row, i) => (
            <MessageRow
              key={row.message_id}
              row={row}
              index={start + i}
              isSelected={row.message_id === view.selectedMessageId}
              isChecked={query.selectedMessageIds.has(row.message_id)}
              stagedAction={stagedByMessageId.get(row.message_id)}
              isCopied={copiedKey === row.message_id}
              handlers={handlers}
            />
          ))}
          {after > 0 && <div aria-hidden="true" style={{ height: after }} />}
        </div>
      </div>
      {menu !== null && (
        <RowMenu
          menu={menu}
          stagedAction={menuStaged}
          staging={staging}
          onCopy={(messageId) => void copyRow(messageId)}
          onClose={() => setMenu(null)}
        />
      )}
    </div>
  );
}

function requestFrame(callback: () => void): number {
  if (typeof requestAnimationFrame === 'function') return requestAnimationFrame(callback);
  return window.setTimeout(callback, 16);
}

function cancelFrame(id: number | null): void {
  if (id === null) return;
  if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(id);
  else window.clearTimeout(id);
}
