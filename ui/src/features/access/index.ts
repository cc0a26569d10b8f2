// What the redrive dialog uses of the access evaluation.
export { buildRedriveAccessModel, operationStatus, requirementStatus, STATUS_TONE_CLASS } from './evaluator';
export { loadIdentityPolicyContextForAssessment, loadQueueDetailsForAssessment, QUEUE_DETAILS_TIMEOUT_MS } from './loaders';
export type { AccessOperation, OperationAssessment, RedriveAccessInput, RedriveAccessModel, RedriveDestination } from './model';
