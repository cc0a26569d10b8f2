// The view members of a queue and the saved view state they come from and go to.
import type { QueueUiState, SaveQueueUiStateRequest } from '../../bridge/records';
import {
  EMPTY_DATE_RANGE,
  EMPTY_FACET_FILTERS,
  FACET_PANEL_DEFAULT_WIDTH,
  INSPECTOR_DEFAULT_WIDTH,
  panelWidthFrom,
  parseAttributeFilter,
  serialiseAttributeFilter,
  type DateRange,
  type FacetFilters,
} from './facetFilters';

export interface Members {
  searchTerm: string;
  dateRange: DateRange;
  facetFilters: FacetFilters;
  isFacetFilterOpen: boolean;
  selectedMessageId: string | null;
  inspectorPanelWidth: number;
  facetPanelWidth: number;
  restoringSelectedMessageId: string | null;
}

export const START: Members = {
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
export type SavedMembers = Omit<Members, 'restoringSelectedMessageId'>;

/** What saving the members stores for the queue. */
export function saveRequest(queueId: string, members: SavedMembers): SaveQueueUiStateRequest {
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
export const saveKey = (request: SaveQueueUiStateRequest) => JSON.stringify(request);
