// What the queue rail uses of the fetch controls.
export { FetchControlsSection } from './FetchControlsSection';
export { useFetchControls, type FetchControls } from './useFetchControls';
export { useFetchSettings } from './useFetchSettings';
