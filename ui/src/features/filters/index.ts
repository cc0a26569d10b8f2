// What the message query uses of the filters: the request they form, the facet query and the view
// state; and the panels and the view state hook for the workspace's tests.
export { queryParams, searchTermError, startQueryParams, type QueryParams, type SortDirection } from './queryParams';
export { useFacetQuery, type FacetQueryState } from './useFacetQuery';
export { useMessageViewState, type MessageViewState } from './useMessageViewState';
export { FacetPanel } from './FacetPanel';
export { FiltersBar } from './FiltersBar';
export { DATE_TIME_EXPECTED } from './facetFilters';
export { SidePanelShell } from './SidePanelShell';
