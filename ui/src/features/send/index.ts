// The send message dialog for the staging controller. The dialog itself is imported lazily through
// LazySendMessageDialog; import SendMessageModal directly only where loading it at once is wanted.
export { LazySendMessageDialog } from './LazySendMessageDialog';
export type { SendMessageDialogProps } from './SendMessageModal';
export { stageSendActions, useDeleteOriginalAvailability, type StageSendArgs } from './sendStaging';
export {
  attributeRowsFrom,
  availabilityFromStatuses,
  buildEditedAttributes,
  buildSendRequests,
  checkBody,
  destinationOptions,
  fillSendForm,
  type AttributeRow,
  type DeleteOriginalAvailability,
  type DestinationOption,
  type SendMode,
  type SendValues,
} from './sendForm';
