// The send message dialog for the staging controller. The dialog itself is imported lazily through
// LazySendMessageDialog; import SendMessageModal directly only where loading it at once is wanted.
export { LazySendMessageDialog } from './LazySendMessageDialog';
export { stageSendActions, useDeleteOriginalAvailability } from './sendStaging';
export type { DeleteOriginalAvailability, SendMode, SendValues } from './sendForm';
export { SearchField, type SearchFieldHandle } from './SearchField';
