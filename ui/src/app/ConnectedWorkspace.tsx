// The connected face of the application controller: it holds the state of the queue workspace and
// composes its screens into the main workspace. It exists only while connected, so a lost
// connection (a credentials failure, a saved new connection) leaves nothing of the previous
// workspace behind but what the controller keeps for it: the fetch settings and the list's sort.
import { useCallback, useMemo, useRef, useState } from 'react';
import type { QueueRecord } from '../bridge/records';
import { TextSearch } from 'lucide-react';
import { useCopy } from '../hooks/useCopy';
import { useToast } from '../hooks/useToast';
import { QueueAccessChip } from '../features/access/QueueAccessChip';
import type { Connection } from '../features/connection/useConnection';
import { useFetchControls, type FetchControls } from '../features/fetch/useFetchControls';
import type { FetchSettings } from '../features/fetch/useFetchSettings';
import { FacetPanel } from '../features/filters/FacetPanel';
import { INSPECTOR_DEFAULT_WIDTH } from '../features/filters/facetFilters';
import { FiltersBar } from '../features/filters/FiltersBar';
import { COMPACT_LAYOUT_WIDTH, SidePanelShell, useWorkspaceWidth } from '../features/filters/SidePanelShell';
import { useMessageViewState } from '../features/filters/useMessageViewState';
import { INSPECTOR_DRAWER_LABEL, INSPECTOR_TITLE, InspectorBody, InspectorHeaderActions } from '../features/message-detail/MessageDetailPanel';
import { useMessageDetails } from '../features/message-detail/useMessageDetails';
import { MessageList } from '../features/messages/MessageList';
import { useCacheStats } from '../features/messages/useCacheStats';
import { useMessageQuery, type ListSort } from '../features/messages/useMessageQuery';
import { WorkspaceFooter } from '../features/messages/WorkspaceFooter';
import { QueueToolsMenu } from '../features/queue-tools/QueueToolsMenu';
import { QueueRail } from '../features/queues/QueueRail';
import { useQueueCatalogue } from '../features/queues/useQueueCatalogue';
import { useHeldStatus } from '../features/held-messages/useHeldStatus';
import { useReleaseConfirmation } from '../features/held-messages/useReleaseConfirmation';
import { PublishDialog } from '../features/staging/PublishDialog';
import { usePublishDialog } from '../features/staging/usePublishDialog';
import { StagedWorkspace } from '../features/staging/StagedWorkspace';
import { StagingSendDialog } from '../features/staging/StagingSendDialog';
import { stagedCountOf, useStaging } from '../features/staging/useStaging';
import { SettingsScreen } from '../features/settings/SettingsScreen';
import type { PayloadSettingsHolder } from '../features/settings/usePayloadSettings';
import type { Destination } from '../features/workspace/AppRail';
import { MainWorkspace } from '../features/workspace/MainWorkspace';

export interface ConnectedWorkspaceProps {
  connection: Connection;
  payloadSettings: PayloadSettingsHolder;
  /** Kept by the controller across connections, like the list's sort. */
  fetchSettings: FetchSettings;
  listSort: ListSort;
  activeDestination: Destination;
  onSelectDestination(destination: Destination): void;
  onOpenSetup(): void;
}

export function ConnectedWorkspace({
  connection,
  payloadSettings,
  fetchSettings,
  listSort,
  activeDestination,
  onSelectDestination,
  onOpenSetup,
}: ConnectedWorkspaceProps) {
  const toast = useToast();
  const clipboard = useCopy();
  const held = useHeldStatus();
  const { request: requestRelease, reportRefused: reportReleaseRefused } = useReleaseConfirmation();

  // The catalogue comes first (everything else follows its selection), yet it stops the live tail
  // of the fetch controls and resets what the later hooks hold when another queue is chosen: it
  // reaches them through this ref, filled on every render.
  const later = useRef<{
    fetch: FetchControls;
    forgetQueue(queue: QueueRecord): void;
  } | null>(null);
  const liveTail = useMemo(
    () => ({
      get isLiveTailing() {
        return later.current?.fetch.isLiveTailing ?? false;
      },
      stopLiveTail: () => later.current?.fetch.stopLiveTail() ?? Promise.resolve(true),
    }),
    [],
  );
  const onSelectionChanged = useCallback((queue: QueueRecord) => later.current?.forgetQueue(queue), []);
  const catalogue = useQueueCatalogue({ connection, liveTail, onSelectionChanged });
  const { selectedQueue } = catalogue;

  // The view state follows the queue's id and the listing, not its record (a summary replaces it).
  const view = useMessageViewState(selectedQueue?.id ?? null, connection.availableQueues);
  const details = useMessageDetails(selectedQueue, toast);
  const query = useMessageQuery({ selectedQueue, view, overrides: details.overrides, sort: listSort });
  const cacheStats = useCacheStats(selectedQueue);

  // New or removed messages in the cache (a fetch, a publish): back to the top of a fresh first
  // page, statistics and details asked again.
  const onQueueRefreshed = (queueId: string) => {
    details.forgetDetails();
    query.resetScroll();
    query.refreshQuery();
    return cacheStats.reload(queueId);
  };
  const staging = useStaging(selectedQueue, {
    selectedMessageIds: query.selectedMessageIds,
    toast,
    onMessagesChanged: onQueueRefreshed,
  });
  const publish = usePublishDialog({ selectedQueue, publishActions: staging.publishActions });
  const onCacheCleared = () => {
    query.resetScroll();
    query.refreshQuery();
    view.closeMessage();
    query.resetSelection();
    details.forgetDetails();
  };
  const fetch = useFetchControls({
    selectedQueue,
    settings: fetchSettings,
    connection,
    cacheStats,
    requestRelease,
    reportReleaseRefused,
    onQueueRefreshed,
    onCacheCleared,
    toast,
  });

  later.current = {
    fetch,
    // Runs with the new selection, before the hooks see it: nothing of the old queue is shown
    // meanwhile. What the list needs (its first page, then the queue's saved view state) is asked
    // here, before any other call of the selection.
    forgetQueue: (queue) => {
      query.askFirstPageEarly(queue.id);
      view.readSavedStateEarly(queue.id);
      cacheStats.forget();
      details.clearMessageOverrides();
      query.resetScroll();
    },
  };

  // The inspector shows while the selected message's row is among the displayed rows; a message
  // that left the list (another filter, a refresh) stays selected and shows again when it returns.
  const selectedMessageId = view.selectedMessageId;
  const shownMessageId =
    selectedMessageId !== null && query.messageRows.some((row) => row.message_id === selectedMessageId) ? selectedMessageId : null;

  const [sidePanelArea, setSidePanelArea] = useState<HTMLDivElement | null>(null);
  const workspaceWidth = useWorkspaceWidth(sidePanelArea);
  // A side panel in drawer form would cover the Settings destination: it waits for the return.
  const sidePanelsHidden = activeDestination !== 'queues' && workspaceWidth < COMPACT_LAYOUT_WIDTH;

  const stagedAction = shownMessageId === null ? undefined : staging.stagedByMessageId.get(shownMessageId);

  return (
    <MainWorkspace
      connection={connection}
      staging={staging}
      toast={toast}
      activeDestination={activeDestination}
      onSelectDestination={onSelectDestination}
      onOpenSetup={onOpenSetup}
      selectedQueue={selectedQueue}
      isLiveTailing={fetch.isLiveTailing}
      isFetching={fetch.isAnyFetchActive}
      onRefreshMessages={() => void fetch.fetchSelected()}
      activeMode={view.activeMode}
      onActiveModeChange={view.setActiveMode}
      selectedMessageId={shownMessageId}
      isFacetPanelOpen={view.isFacetFilterOpen}
      onFocusSearch={view.focusSearch}
      onClearFilters={view.clearFilters}
      onEscape={view.closeMessage}
      sidePanelAreaRef={setSidePanelArea}
      slots={{
        queueRail: (
          <QueueRail
            catalogue={catalogue}
            connection={connection}
            fetch={fetch}
            stagedCountByQueueId={staging.stagedCountByQueueId}
            showOperations={view.activeMode === 'live'}
          />
        ),
        filtersBar: (
          <FiltersBar
            selectedQueue={selectedQueue}
            view={view}
            facetGroups={query.facets.groups}
            isLiveTailing={fetch.isLiveTailing}
            accessChip={
              selectedQueue !== null && (
                <QueueAccessChip
                  queue={selectedQueue}
                  caller={connection.awsIdentity}
                  isDeadLetterQueue={catalogue.isDeadLetterQueue(selectedQueue.name)}
                />
              )
            }
            queueTools={
              <QueueToolsMenu
                selectedQueue={selectedQueue}
                availableQueues={connection.availableQueues}
                awsIdentity={connection.awsIdentity}
                isDeadLetterQueue={catalogue.isDeadLetterQueue}
                clipboard={clipboard}
              />
            }
          />
        ),
        messageList: (
          <MessageList
            selectedQueue={selectedQueue}
            query={query}
            view={view}
            cacheStats={cacheStats.stats}
            isLoadingQueues={connection.isLoadingQueues}
            region={connection.currentRegion}
            queueCount={catalogue.queues.length}
            isFetchingSelectedQueue={fetch.isFetching}
            staging={staging}
            ensureMessageDetail={details.ensureMessageDetail}
            clipboard={clipboard}
            showToast={toast.showToast}
            isShown={activeDestination === 'queues'}
          />
        ),
        inspectorPanel: shownMessageId !== null && !sidePanelsHidden && (
          <SidePanelShell
            title={INSPECTOR_TITLE}
            icon={<TextSearch aria-hidden="true" className="size-3.5" />}
            drawerLabel={INSPECTOR_DRAWER_LABEL}
            width={view.inspectorPanelWidth}
            onWidthChange={view.setInspectorPanelWidth}
            defaultWidth={INSPECTOR_DEFAULT_WIDTH}
            onDismiss={view.closeMessage}
            workspaceWidth={workspaceWidth}
            actions={
              <InspectorHeaderActions
                messageId={shownMessageId}
                detail={details.detailFor(shownMessageId)}
                stagedAction={stagedAction}
                staging={staging}
                onClose={view.closeMessage}
              />
            }
          >
            <InspectorBody messageId={shownMessageId} details={details} stagedAction={stagedAction} clipboard={clipboard} />
          </SidePanelShell>
        ),
        facetPanel: !sidePanelsHidden && (
          <FacetPanel view={view} facets={query.facets} onRetry={query.refreshQuery} workspaceWidth={workspaceWidth} />
        ),
        footer: <WorkspaceFooter cacheStats={cacheStats.stats} stagedCount={stagedCountOf(staging, selectedQueue)} held={held} />,
        stagedWorkspace: (
          <StagedWorkspace
            stagedActions={staging.stagedActions}
            selectedQueue={selectedQueue}
            onRemoveAction={(action) => void staging.removeAction(action)}
            onClearActions={() => void staging.clearActions()}
            onPublishActions={publish.open}
            onRefreshActions={staging.refresh}
            onActionError={toast.showCommandError}
          />
        ),
        settings: (
          <SettingsScreen
            connection={connection}
            identity={connection.awsIdentity}
            payloadSettings={payloadSettings}
            showToast={toast.showToast}
            onEditConnection={onOpenSetup}
            onReturn={() => onSelectDestination('queues')}
          />
        ),
        dialogs: (
          <>
            {fetch.clearConfirmation}
            <StagingSendDialog dialog={staging.sendDialog} selectedQueue={selectedQueue} availableQueues={connection.availableQueues} />
            <PublishDialog publish={publish} stagedActions={staging.stagedActions} />
          </>
        ),
      }}
    />
  );
}
