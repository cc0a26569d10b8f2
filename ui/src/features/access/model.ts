// The shapes of the queue access estimate: what each operation needs, how each need is assessed
// against the visible policies, and the models the chip and the redrive dialog show.
import type { CallerIdentity, IdentityPolicyContext, QueueRecord } from '../../bridge/records';

export type ResourceKind = 'queue' | 'kms' | 'external';

export interface Requirement {
  action: string;
  /** A queue ARN (empty when unknown), a KMS key id as the queue reports it, or "payload-bucket". */
  resource: string;
  resourceLabel: string;
  resourceKind: ResourceKind;
}

export type PolicyAssessmentKind =
  | 'policy_appears_allowed'
  | 'policy_explicitly_denies'
  | 'policy_shows_no_allow'
  | 'unknown';
export type DenyKind = 'explicit_statement' | 'cross_account_missing_allow';
export type UnknownReason = 'conditional' | 'no_visible_allow' | 'context_unreadable' | 'not_evaluated';

export interface PolicyAssessment {
  assessment: PolicyAssessmentKind;
  denyKind?: DenyKind;
  unknownReason?: Exclude<UnknownReason, 'not_evaluated'>;
  details: string[];
}

export type RequirementAssessment = 'observed_allowed' | PolicyAssessmentKind;

export interface AssessedRequirement extends Requirement {
  assessment: RequirementAssessment;
  denyKind?: DenyKind;
  unknownReason?: UnknownReason;
  details: string[];
  observedAt?: number;
}

export type OperationAssessment =
  | 'ready_policy'
  | 'denied'
  | 'missing_allow'
  | 'unknown'
  | 'needs_context'
  | 'not_applicable';

export type OperationId =
  | 'browse'
  | 'release'
  | 'publish_deletes'
  | 'send_to_queue'
  | 'redrive'
  | 'retrieve_s3_payloads'
  | 'redrive_start'
  | 'redrive_status'
  | 'redrive_cancel';

export interface AccessOperation {
  id: OperationId;
  label: string;
  assessment: OperationAssessment;
  requirements: AssessedRequirement[];
}

export type IdentityCoverage = 'unreadable' | 'absent' | 'partial' | 'complete';

export interface AccessVerdict {
  browse: 'browse_appears_allowed' | 'browse_denied' | 'browse_unverified';
  blockedCount: number;
  uncheckedCount: number;
}

/** The estimate for the selected queue: its six operations in order. */
export interface QueueAccessModel {
  operations: AccessOperation[];
  verdict: AccessVerdict;
  identityCoverage: IdentityCoverage;
  warnings: string[];
}

export interface RedriveAccessModel {
  start: AccessOperation;
  status: AccessOperation;
  cancel: AccessOperation;
  warnings: string[];
}

export interface QueueAccessInput {
  record: QueueRecord | null;
  /** When the record was loaded (ms since the epoch); null when loading failed. */
  loadedAt: number | null;
  identityContext: IdentityPolicyContext | null;
  identityError: string | null;
  caller: CallerIdentity | null;
  isDeadLetterQueue: boolean;
}

/** Where a redrive sends its messages: known queues, or not known with the reason why. */
export type RedriveDestination =
  | { kind: 'resolved'; records: QueueRecord[] }
  | { kind: 'unresolved'; warning: string };

export interface RedriveAccessInput {
  deadLetterQueue: QueueRecord;
  destination: RedriveDestination;
  identityContext: IdentityPolicyContext | null;
  identityError: string | null;
  caller: CallerIdentity | null;
}

/** A loader's outcome: the value, or no value and the error text to show. */
export interface Loaded<T> {
  value: T | null;
  error: string | null;
}
