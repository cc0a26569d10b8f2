// The connected screen: the app rail, then the Queues destination (queue rail, toolbar, body and its
// dialogs) or the Settings destination. The hosted screens arrive as slots. The Queues destination
// is only hidden while Settings shows, so its selection, filters, list position and panels are as
// they were on return.
import type { ReactNode, Ref } from 'react';
import type { QueueRecord } from '../../bridge/records';
import { Toast } from '../../components/ui/Toast';
import { focusIsInTextEntry, useKeyboardShortcuts, useMenuCommands } from '../../hooks/useMenuCommands';
import type { ToastControls } from '../../hooks/useToast';
import type { Connection } from '../connection';
import { stagedCountOf, type Staging } from '../staging';
import { AppRail, type Destination } from './AppRail';
import { WorkspaceToolbar, type ActiveMode } from './WorkspaceToolbar';

export type SidePanel = 'inspector' | 'facets' | null;

/**
 * The one side panel beside the message list: the inspector while a message is open and the facet
 * panel is closed, the facet panel while it is open and no message is, otherwise none.
 */
export function visibleSidePanel(selectedMessageId: string | null, isFacetPanelOpen: boolean): SidePanel {
  if (selectedMessageId !== null && !isFacetPanelOpen) return 'inspector';
  if (selectedMessageId === null && isFacetPanelOpen) return 'facets';
  return null;
}

/** The hosted screens. */
export interface WorkspaceSlots {
  queueRail: ReactNode;
  filtersBar: ReactNode;
  messageList: ReactNode;
  /** The inspector inside its side panel shell. */
  inspectorPanel: ReactNode;
  /** The facet filters inside their side panel shell. */
  facetPanel: ReactNode;
  footer: ReactNode;
  stagedWorkspace: ReactNode;
  settings: ReactNode;
  /** The dialogs the Queues destination hosts (queue settings, redrive, send, clear-cache confirmation). */
  dialogs?: ReactNode;
}

export interface MainWorkspaceProps {
  connection: Connection;
  staging: Staging;
  toast: ToastControls;
  activeDestination: Destination;
  onSelectDestination(destination: Destination): void;
  onOpenSetup(): void;

  selectedQueue: QueueRecord | null;
  isLiveTailing: boolean;
  /** A fetch started by the page is running: "refresh-messages" then does nothing. */
  isFetching: boolean;
  /** Fetches the selected queue with the current count ("refresh-messages", Ctrl/Cmd+R in a browser). */
  onRefreshMessages?(): void;

  activeMode: ActiveMode;
  onActiveModeChange(mode: ActiveMode): void;
  /** The message shown in the inspector: selected, and its row among the displayed rows. */
  selectedMessageId: string | null;
  isFacetPanelOpen: boolean;
  /** Puts the focus in the filters bar's search field ("focus-search", Ctrl/Cmd+F in a browser). */
  onFocusSearch?(): void;
  /** Clears the search text, the facet filters and the date range ("clear-filters"). */
  onClearFilters?(): void;
  /** Escape anywhere, text entries included: closes the open message. */
  onEscape?(): void;

  slots: WorkspaceSlots;
  /** The area that holds the message list and the side panel, whose width decides the panel's form. */
  sidePanelAreaRef?: Ref<HTMLDivElement>;
}

export function MainWorkspace(props: MainWorkspaceProps) {
  const {
    connection,
    staging,
    toast,
    activeDestination,
    onSelectDestination,
    onOpenSetup,
    selectedQueue,
    isLiveTailing,
    activeMode,
    onActiveModeChange,
    selectedMessageId,
    isFacetPanelOpen,
    slots,
    sidePanelAreaRef,
  } = props;

  // Handlers run with the props of the moment the command arrives.
  const refreshMessages = () => {
    if (props.selectedQueue === null || props.isFetching || focusIsInTextEntry()) return;
    props.onRefreshMessages?.();
  };
  useMenuCommands({
    'open-settings': () => onSelectDestination('settings'),
    'focus-search': () => props.onFocusSearch?.(),
    'refresh-messages': refreshMessages,
    'clear-filters': () => props.onClearFilters?.(),
  });
  useKeyboardShortcuts({
    onEscape: () => props.onEscape?.(),
    onFocusSearch: () => props.onFocusSearch?.(),
    onRefresh: refreshMessages,
  });

  const stagedCount = stagedCountOf(staging, selectedQueue);
  const sidePanel = visibleSidePanel(selectedMessageId, isFacetPanelOpen);

  return (
    <div className="flex h-screen w-full overflow-hidden bg-base">
      <AppRail activeDestination={activeDestination} onSelectDestination={onSelectDestination} onOpenSetup={onOpenSetup} />

      <div data-testid="queues-destination" hidden={activeDestination !== 'queues'} className="flex min-w-0 flex-1">
        {slots.queueRail}
        <div className="main-workspace-shell flex min-w-0 flex-1 flex-col overflow-hidden">
          <WorkspaceToolbar
            connection={connection}
            selectedQueue={selectedQueue}
            activeMode={activeMode}
            onActiveModeChange={onActiveModeChange}
            stagedCount={stagedCount}
            isLiveTailing={isLiveTailing}
          />
          {activeMode === 'dlq' ? (
            <div className="workspace-pane flex min-h-0 flex-1 flex-col">
              {slots.stagedWorkspace}
            </div>
          ) : (
            <div className="workspace-pane flex min-h-0 flex-1 flex-col">
              {slots.filtersBar}
              <div ref={sidePanelAreaRef} className="flex min-h-0 flex-1">
                <div className="flex min-w-0 flex-1 flex-col">{slots.messageList}</div>
                {sidePanel === 'inspector' && slots.inspectorPanel}
                {sidePanel === 'facets' && slots.facetPanel}
              </div>
              {slots.footer}
            </div>
          )}
          {slots.dialogs}
        </div>
      </div>

      {activeDestination === 'settings' && (
        <div className="flex min-w-0 flex-1">{slots.settings}</div>
      )}

      <Toast toast={toast.toast} onDismiss={toast.dismissToast} />
    </div>
  );
}
