// What the other features use of the release confirmation.
export { ReleaseConfirmationProvider } from './ReleaseConfirmationProvider';
export { useReleaseConfirmation, type ReleaseAnswer, type ReleaseConfirmationApi } from './useReleaseConfirmation';
