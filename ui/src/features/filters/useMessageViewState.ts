// The per-queue view state of the Inspect workspace: search, date range, facet filters, the open
// side panel and its widths, the selected message. It follows the selected queue by its id: a new
// queue starts from the start values and gets its saved state from the core, and so does a reloaded
// queue list while the queue stays selected. A summary merged into the queue's record changes
// neither (the edits of the last moments and the open message stay). Every change is saved 400 ms
// after the last one.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { getQueueUiState, saveQueueUiState } from '../../bridge/commands';
import type { QueueRecord, QueueUiState, SaveQueueUiStateRequest } from '../../bridge/records';
import {
  EMPTY_DATE_RANGE,
  EMPTY_FACET_FILTERS,
  FACET_PANEL_DEFAULT_WIDTH,
  INSPECTOR_DEFAULT_WIDTH,
  chipCount,
  facetValueCount,
  filterCount,
  filtersInForce,
  panelWidthFrom,
  parseAttributeFilter,
  serialiseAttributeFilter,
  type DateRange,
  type FacetFilters,
} from './facetFilters';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { useStableObject } from '../../hooks/useStableObject';

export const VIEW_STATE_SAVE_DELAY_MS = 400;

/** "live" is the Inspect workspace, "dlq" the Staged one. */
export type WorkspaceMode = 'live' | 'dlq';

export interface MessageViewState {
  searchTerm: string;
  setSearchTerm(text: string): void;
  dateRange: DateRange;
  setDateStart(text: string): void;
  setDateEnd(text: string): void;
  facetFilters: FacetFilters;
  setFacetValue(compositeKey: string, value: string, chosen: boolean): void;
  removeFacet(compositeKey: string, value: string): void;
  /** Empties the facet filters only (the facet panel's "Clear (n)"). */
  clearFacetFilters(): void;
  /** Empties search, facet filters and dates; the open panel and the selection stay. */
  clearFilters(): void;

  isFacetFilterOpen: boolean;
  /** Closed: closes the message, then opens the panel. Open: closes it. */
  toggleFacetFilter(): void;
  closeFacetFilter(): void;

  selectedMessageId: string | null;
  /** Shows the message in the inspector and closes the facet panel. */
  selectMessage(messageId: string): void;
  closeMessage(): void;

  activeMode: WorkspaceMode;
  setActiveMode(mode: WorkspaceMode): void;

  inspectorPanelWidth: number;
  setInspectorPanelWidth(width: number): void;
  facetPanelWidth: number;
  setFacetPanelWidth(width: number): void;

  /** A saved selection waiting for the first page of the list. */
  restoringSelectedMessageId: string | null;
  completeSelectedMessageRestore(): void;
  /** The queue whose saved state has been applied; the queries wait for it. */
  uiStateReadyQueueId: string | null;
  /** Every member back to its start value. */
  resetWorkspaceSession(): void;

  filtersInForce: boolean;
  filterCount: number;
  chipCount: number;
  facetValueCount: number;

  /** The filters bar's search box, for "focus-search". */
  searchInputRef: RefObject<HTMLInputElement | null>;
  focusSearch(): void;
}

interface Members {
  searchTerm: string;
  dateRange: DateRange;
  facetFilters: FacetFilters;
  isFacetFilterOpen: boolean;
  selectedMessageId: string | null;
  inspectorPanelWidth: number;
  facetPanelWidth: number;
  restoringSelectedMessageId: string | null;
}

const START: Members = {
  searchTerm: '',
  dateRange: EMPTY_DATE_RANGE,
  facetFilters: EMPTY_FACET_FILTERS,
  isFacetFilterOpen: false,
  selectedMessageId: null,
  inspectorPanelWidth: INSPECTOR_DEFAULT_WIDTH,
  facetPanelWidth: FACET_PANEL_DEFAULT_WIDTH,
  restoringSelectedMessageId: null,
};

/** The members restored from a saved state (null: nothing saved). */
export function membersFromSaved(saved: QueueUiState | null): Members {
  if (saved === null) return START;
  const selected = saved.selected_message_id ?? '';
  const inspectorOpen = saved.inspector_open === true && selected !== '';
  return {
    searchTerm: saved.search_term ?? '',
    facetFilters: parseAttributeFilter(saved.attribute_filter),
    dateRange: { start: saved.date_range_start ?? '', end: saved.date_range_end ?? '' },
    isFacetFilterOpen: saved.facet_filter_open === true && !inspectorOpen,
    selectedMessageId: null,
    inspectorPanelWidth: panelWidthFrom(saved.inspector_width, INSPECTOR_DEFAULT_WIDTH),
    facetPanelWidth: panelWidthFrom(saved.facet_filter_width, FACET_PANEL_DEFAULT_WIDTH),
    restoringSelectedMessageId: inspectorOpen ? selected : null,
  };
}

/** The members a save stores: all but the restore marker. */
type SavedMembers = Omit<Members, 'restoringSelectedMessageId'>;

/** What saving the members stores for the queue. */
function saveRequest(queueId: string, members: SavedMembers): SaveQueueUiStateRequest {
  return {
    queue_id: queueId,
    active_mode: 'live',
    search_term: members.searchTerm === '' ? undefined : members.searchTerm,
    attribute_filter: serialiseAttributeFilter(members.facetFilters),
    date_range_start: members.dateRange.start === '' ? undefined : members.dateRange.start,
    date_range_end: members.dateRange.end === '' ? undefined : members.dateRange.end,
    selected_message_id: members.selectedMessageId ?? undefined,
    inspector_open: members.selectedMessageId !== null && !members.isFacetFilterOpen,
    facet_filter_open: members.isFacetFilterOpen,
    inspector_width: members.inspectorPanelWidth,
    facet_filter_width: members.facetPanelWidth,
  };
}

/** A save request's text, to tell whether the store already holds it. */
const saveKey = (request: SaveQueueUiStateRequest) => JSON.stringify(request);

/**
 * `selectedQueueId`: the selected queue's id, or null. `queueListing`: the queue list it was chosen
 * from; a new list (a reload) loads the queue's saved state again.
 */
export function useMessageViewState(selectedQueueId: string | null, queueListing?: readonly QueueRecord[]): MessageViewState {
  const [members, setMembers] = useState<Members>(START);
  const [activeMode, setActiveMode] = useState<WorkspaceMode>('live');
  const [uiStateReadyQueueId, setUiStateReadyQueueId] = useState<string | null>(null);
  const searchInputRef = useRef<HTMLInputElement | null>(null);

  const update = useCallback(<K extends keyof Members>(key: K, value: Members[K] | ((old: Members[K]) => Members[K])) => {
    setMembers((old) => {
      const next = typeof value === 'function' ? (value as (o: Members[K]) => Members[K])(old[key]) : value;
      return next === old[key] ? old : { ...old, [key]: next };
    });
  }, []);

  const resetWorkspaceSession = useCallback(() => {
    setMembers(START);
    setActiveMode('live');
    setUiStateReadyQueueId(null);
  }, []);

  // Follow the selected queue: reset on a new id, load the saved state on a new id or a new list;
  // an answer that arrives after either changed again is ignored.
  const loadedQueueId = useRef<string | null>(null);
  const loads = useLatestRequest();
  // What the store holds for the queue, as a save request: a state just read (once its selection is
  // restored) or just saved is not written again, since a write waits for the reads running in the
  // store.
  const stored = useRef<{ queueId: string | null; keys: Set<string> }>({ queueId: null, keys: new Set() });
  useEffect(() => {
    const load = loads.begin();
    if (selectedQueueId === null) {
      loadedQueueId.current = null;
      resetWorkspaceSession();
      return;
    }
    if (loadedQueueId.current !== selectedQueueId) {
      loadedQueueId.current = selectedQueueId;
      resetWorkspaceSession();
    }
    setUiStateReadyQueueId(null);
    const queueId = selectedQueueId;
    getQueueUiState(queueId).then(
      (saved) => {
        if (!loads.isLatest(load)) return;
        const restored = membersFromSaved(saved ?? null);
        stored.current = {
          queueId,
          keys:
            saved === null || saved === undefined
              ? new Set()
              : new Set([saveKey(saveRequest(queueId, { ...restored, selectedMessageId: restored.restoringSelectedMessageId }))]),
        };
        setMembers(restored);
        setUiStateReadyQueueId(queueId);
      },
      (error: unknown) => {
        if (!loads.isLatest(load)) return;
        console.error('Failed to load queue UI state:', error);
        setUiStateReadyQueueId(queueId);
      },
    );
  }, [selectedQueueId, queueListing, resetWorkspaceSession, loads]);

  // Save 400 ms after the last change while the queue's state is applied; a queue change or a
  // state that is not applied yet cancels the pending save. The restore marker is not saved; every
  // other member is.
  const { restoringSelectedMessageId: _notSaved, ...memberValues } = members;
  const savedMembers = useStableObject<SavedMembers>(memberValues);
  useEffect(() => {
    if (selectedQueueId === null || uiStateReadyQueueId !== selectedQueueId) return;
    const request = saveRequest(selectedQueueId, savedMembers);
    const key = saveKey(request);
    if (stored.current.queueId === selectedQueueId && stored.current.keys.has(key)) return;
    const timer = setTimeout(() => {
      saveQueueUiState(request).then(
        () => {
          if (stored.current.queueId === request.queue_id) stored.current = { queueId: request.queue_id, keys: new Set([key]) };
        },
        (error: unknown) => console.error('Failed to save queue UI state:', error),
      );
    }, VIEW_STATE_SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [selectedQueueId, uiStateReadyQueueId, savedMembers]);

  const setFacetValue = useCallback(
    (compositeKey: string, value: string, chosen: boolean) =>
      update('facetFilters', (old) => {
        const values = old.get(compositeKey);
        if (chosen === (values?.has(value) ?? false)) return old;
        const next = new Map(old);
        const nextValues = new Set(values);
        if (chosen) nextValues.add(value);
        else nextValues.delete(value);
        if (nextValues.size === 0) next.delete(compositeKey);
        else next.set(compositeKey, nextValues);
        return next;
      }),
    [update],
  );

  const actions = useMemo(
    () => ({
      setSearchTerm: (text: string) => update('searchTerm', text),
      setDateStart: (text: string) => update('dateRange', (old) => (old.start === text ? old : { ...old, start: text })),
      setDateEnd: (text: string) => update('dateRange', (old) => (old.end === text ? old : { ...old, end: text })),
      setFacetValue,
      removeFacet: (compositeKey: string, value: string) => setFacetValue(compositeKey, value, false),
      clearFacetFilters: () => update('facetFilters', EMPTY_FACET_FILTERS),
      clearFilters: () =>
        setMembers((old) => ({ ...old, searchTerm: '', facetFilters: EMPTY_FACET_FILTERS, dateRange: EMPTY_DATE_RANGE })),
      toggleFacetFilter: () =>
        setMembers((old) =>
          old.isFacetFilterOpen
            ? { ...old, isFacetFilterOpen: false }
            : { ...old, selectedMessageId: null, isFacetFilterOpen: true },
        ),
      closeFacetFilter: () => update('isFacetFilterOpen', false),
      selectMessage: (messageId: string) =>
        setMembers((old) => ({ ...old, selectedMessageId: messageId, isFacetFilterOpen: false })),
      closeMessage: () => update('selectedMessageId', null),
      setInspectorPanelWidth: (width: number) => update('inspectorPanelWidth', width),
      setFacetPanelWidth: (width: number) => update('facetPanelWidth', width),
      completeSelectedMessageRestore: () => update('restoringSelectedMessageId', null),
      focusSearch: () => searchInputRef.current?.focus(),
    }),
    [update, setFacetValue],
  );

  return useMemo(
    () => ({
      ...members,
      ...actions,
      activeMode,
      setActiveMode,
      uiStateReadyQueueId,
      resetWorkspaceSession,
      filtersInForce: filtersInForce(members.searchTerm, members.dateRange, members.facetFilters),
      filterCount: filterCount(members.searchTerm, members.dateRange, members.facetFilters),
      chipCount: chipCount(members.dateRange, members.facetFilters),
      facetValueCount: facetValueCount(members.facetFilters),
      searchInputRef,
    }),
    [members, actions, activeMode, uiStateReadyQueueId, resetWorkspaceSession],
  );
}
