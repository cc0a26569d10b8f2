// The per-queue view state of the Inspect workspace: search, date range, facet filters, the open
// side panel and its widths, the selected message. It follows the selected queue by its id: a new
// queue starts from the start values and gets its saved state from the core, and so does a reloaded
// queue list while the queue stays selected. A summary merged into the queue's record changes
// neither (the edits of the last moments and the open message stay). Every change is saved 400 ms
// after the last one (useViewStatePersistence).
import { useCallback, useMemo, useRef, useState, type RefObject } from 'react';
import type { QueueRecord } from '../../bridge/records';
import {
  EMPTY_DATE_RANGE,
  EMPTY_FACET_FILTERS,
  chipCount,
  facetValueCount,
  filterCount,
  filtersInForce,
  type DateRange,
  type FacetFilters,
} from './facetFilters';
import { useViewStatePersistence } from './useViewStatePersistence';
import { START, type Members } from './viewStateRecords';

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
  /** Reads the saved state of a queue being selected, before the selection's render. */
  readSavedStateEarly(queueId: string): void;

  filtersInForce: boolean;
  filterCount: number;
  chipCount: number;
  facetValueCount: number;

  /** The filters bar's search box (its input, or the editor a long character moved it to), for "focus-search". */
  searchInputRef: RefObject<{ focus(): void } | null>;
  focusSearch(): void;
}

/**
 * `selectedQueueId`: the selected queue's id, or null. `queueListing`: the queue list it was chosen
 * from; a new list (a reload) loads the queue's saved state again.
 */
export function useMessageViewState(selectedQueueId: string | null, queueListing?: readonly QueueRecord[]): MessageViewState {
  const [members, setMembers] = useState<Members>(START);
  const [activeMode, setActiveMode] = useState<WorkspaceMode>('live');
  const [uiStateReadyQueueId, setUiStateReadyQueueId] = useState<string | null>(null);
  const searchInputRef = useRef<{ focus(): void } | null>(null);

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

  const readSavedStateEarly = useViewStatePersistence({
    selectedQueueId,
    queueListing,
    members,
    setMembers,
    uiStateReadyQueueId,
    setUiStateReadyQueueId,
    resetWorkspaceSession,
  });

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
      readSavedStateEarly,
      filtersInForce: filtersInForce(members.searchTerm, members.dateRange, members.facetFilters),
      filterCount: filterCount(members.searchTerm, members.dateRange, members.facetFilters),
      chipCount: chipCount(members.dateRange, members.facetFilters),
      facetValueCount: facetValueCount(members.facetFilters),
      searchInputRef,
    }),
    [members, actions, activeMode, uiStateReadyQueueId, resetWorkspaceSession, readSavedStateEarly],
  );
}
