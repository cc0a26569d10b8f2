// The records that cross the command boundary, as the page reads and writes them.

export type AwsErrorKind = 'access_denied' | 'credentials' | 'not_found' | 'throttled' | 'network' | 'other';

export interface AwsCallErrorRecord {
  kind: AwsErrorKind;
  operation: string;
  resource: string;
  code: string | null;
  kms_action: string | null;
  message: string;
}

/** An AppError: one key, the variant's name, holding the variant's record. */
export type AppError =
  | { AwsCall: AwsCallErrorRecord }
  | { AwsSdk: { message: string } }
  | { Database: { message: string } }
  | { Serialization: { message: string } }
  | { Configuration: { message: string } }
  | { Network: { message: string } }
  | { Internal: { message: string } }
  | { QueueNotFound: { queue_name: string } }
  | Record<string, unknown>;

export type CredentialType = 'Environment' | { Profile: string };

export type AwsConfig =
  | { target: 'aws'; credential_type: CredentialType; region: string }
  | {
      target: 'aws_compatible';
      endpoint_url: string;
      region: string;
      access_key_id: string;
      secret_access_key: string;
      preset?: 'localstack' | null;
    };

export interface CredentialPreferences {
  saved_config: AwsConfig | null;
  last_used_profile: string | null;
}

/**
 * What set_aws_credentials answers when the connection is in use but holds for this run only:
 * `reason` says why ("custom endpoints are not remembered", or the system keyring did not store its
 * secret). `saved_connection_stays` is true when the connection saved before is still the saved one,
 * which the next start uses. A saved connection is answered with null (or HeldMessagesStayHidden).
 */
export interface SessionOnlyConnection {
  reason: string;
  saved_connection_stays: boolean;
  /** What the release before the change left hidden, in release_held_messages' words; absent when none. */
  held_messages_stay_hidden?: string;
}

/**
 * What set_aws_credentials answers when the connection was saved but the release before the change
 * left held messages hidden: how many, until when and why, in release_held_messages' words.
 */
export interface HeldMessagesStayHidden {
  held_messages_stay_hidden: string;
}

/**
 * What purge_local_data answers when the local data was deleted but the system keyring kept the
 * connection's secret: `reason` is the keyring's failure. The core deletes the secret at its next
 * start that can reach the keyring, unless `stays`: the purge could not tell which of the keyring's
 * items were the data folder's, and no later start deletes them. A purge that left nothing behind is
 * answered with null.
 */
export interface SecretLeftInKeyring {
  reason: string;
  stays: boolean;
}

export interface CallerIdentity {
  account_id: string;
  account_name?: string;
  arn: string;
  user_id: string;
}

export interface AwsProfile {
  name: string;
  region: string | null;
  output: string | null;
}

export interface PolicyAcceptanceStatus {
  currentVersion: string;
  accepted: boolean;
  acceptedAt: string | null;
}

export interface QueueRecord {
  id: string;
  name: string;
  url: string;
  region: string;
  queue_type: 'Standard' | 'FIFO';
  approximate_message_count: number | null;
  visibility_timeout: number | null;
  message_retention_period: number | null;
  dead_letter_queue: string | null;
  queue_arn: string | null;
  policy_json?: string | null;
  redrive_policy_json?: string | null;
  kms_master_key_id?: string | null;
  sqs_managed_sse_enabled?: boolean | null;
  [key: string]: unknown;
}

export type CleanupAction =
  | { kind: 'close_app' }
  | { kind: 'relaunch_app' }
  | { kind: 'switch_identity' }
  | { kind: 'clear_queue_cache'; queue_id: string };

export type LeaveIntent = 'quit' | 'relaunch';

export interface ReleaseConfirmation {
  required: boolean;
  held_message_count: number;
  held_queue_count: number;
  staged_action_count: number;
}

export interface HeldMessageStatus {
  message_count: number;
  queue_count: number;
}

export interface ReleaseProgress {
  released: number;
  failed: number;
  total: number;
}

export interface ReleaseStatus {
  held: HeldMessageStatus;
  progress: ReleaseProgress | null;
}

/** What a quit or relaunch waits for ("leave-progress"), until the program has ended. */
export type LeaveStage = 'publish_runs' | 'fetches' | 'earlier_release' | 'release' | 'leaving';

export interface LeaveProgress {
  stage: LeaveStage;
  /** The leave's own release, once it has begun. */
  release: ReleaseProgress | null;
}

/** How far start-up has come: each migration of the cache a step, and the compaction after them. */
export interface StartupProgress {
  ready: boolean;
  step: number;
  steps: number;
  label: string;
  step_fraction: number | null;
}

export interface PayloadRetrievalSettings {
  s3_auto_retrieve_enabled?: boolean;
  s3_auto_retrieve_max_bytes: number;
  s3_bucket_property_names?: string[];
  s3_key_property_names?: string[];
  s3_path_property_names?: string[];
}

export interface IdentityPolicy {
  name: string;
  policy_type: 'inline' | 'managed';
  source: 'role' | 'user';
  policy_arn: string | null;
  document_json: string | null;
}

export interface IdentityPolicyContext {
  identity_arn: string;
  account_id: string;
  principal_type: string;
  principal_name: string | null;
  policies: IdentityPolicy[];
  warnings: string[];
}

export type FetchStopReason =
  | 'requested_count_reached'
  | 'no_messages_available'
  | 'held_messages_block_further_receive'
  | 'payload_limit_reached'
  | 'cancelled'
  | 'failed';

export interface FetchMessagesResponse {
  requested_count: number;
  received_count: number;
  persisted_count: number;
  payload_bytes_received: number;
  stop_reason: FetchStopReason;
  error: AppError | null;
}

export interface CacheStats {
  message_count: number;
  last_cached: string | null;
}

export interface MessageMoveTask {
  task_handle: string | null;
  status: string | null;
  source_arn: string | null;
  destination_arn: string | null;
  max_number_of_messages_per_second: number | null;
  approximate_number_of_messages_moved: number;
  approximate_number_of_messages_to_move: number | null;
  failure_reason: string | null;
  started_timestamp: number | null;
}

export interface MessageFacetFilter {
  scope?: 'attribute' | 'body';
  key: string;
  values: string[];
}

export interface QueryCachedMessagesRequest {
  queue_id: string;
  search_term?: string;
  date_range_start?: string;
  date_range_end?: string;
  facet_filters: MessageFacetFilter[];
  sort_direction: 'asc' | 'desc';
  cursor?: string | null;
  page_size: number;
}

export interface MessageSummary {
  message_id: string;
  receipt_handle: string;
  sent_timestamp: string;
  sent_timestamp_ms: number;
  approximate_receive_count: number;
  preview_text: string | null;
  external_payload_status: string;
}

export interface QueryCachedMessagesResponse {
  items: MessageSummary[];
  next_cursor: string | null;
  total_count: number;
  warnings: string[];
}

export interface FacetValue {
  value: string;
  count: number;
}

export interface FacetGroup {
  key: string;
  label: string;
  scope: 'attribute' | 'body';
  options: FacetValue[];
  has_more_options: boolean;
}

export interface MessageFacetsResponse {
  groups: FacetGroup[];
  has_more_groups: boolean;
}

export interface SqsMessageAttribute {
  data_type: string;
  string_value?: string | null;
  binary_value_base64?: string | null;
}

export type ExternalPayloadStatus =
  | 'none'
  | 'manual_required'
  | 'auto_resolved'
  | 'manual_resolved'
  | 'retrieval_failed';

export interface CachedMessage {
  id: string;
  queue_id: string;
  queue_name: string;
  message_id: string;
  receipt_handle: string;
  body: string;
  system_attributes: Record<string, unknown>;
  message_attributes: Record<string, SqsMessageAttribute>;
  attributes: Record<string, string>;
  sent_timestamp: string;
  approximate_receive_count: number;
  cached_at: string;
  resolved_body: string | null;
  external_payload_ref: Record<string, unknown> | null;
  external_payload_status: ExternalPayloadStatus;
  external_payload_size_bytes: number | null;
  external_payload_error: string | null;
  /** The resolved body was read from an object that is not UTF-8 text, with U+FFFD in its place. */
  external_payload_not_utf8: boolean;
}

export interface QueueUiState {
  queue_id: string;
  active_mode: string;
  search_term: string | null;
  attribute_filter: string | null;
  date_range_start: string | null;
  date_range_end: string | null;
  selected_message_id: string | null;
  inspector_open: boolean;
  facet_filter_open: boolean;
  inspector_width: number | null;
  facet_filter_width: number | null;
  updated_at: string;
}

export interface SaveQueueUiStateRequest {
  queue_id: string;
  active_mode: string;
  search_term?: string | null;
  attribute_filter?: string | null;
  date_range_start?: string | null;
  date_range_end?: string | null;
  selected_message_id?: string | null;
  inspector_open: boolean;
  facet_filter_open: boolean;
  inspector_width?: number | null;
  facet_filter_width?: number | null;
}

export type StagedActionType = 'delete' | 'send' | 'edit_send';

export type ExecutionState =
  | 'pending'
  | 'sending'
  | 'send_confirmed'
  | 'delete_pending'
  | 'outcome_unknown'
  | 'failed';

export interface StagedAction {
  id: string;
  queue_id: string;
  message_id: string;
  action_type: StagedActionType;
  target_queue_id: string | null;
  target_queue_url: string | null;
  target_queue_name: string | null;
  edited_body: string | null;
  edited_attributes: Record<string, SqsMessageAttribute> | null;
  delete_original: boolean;
  execution_state: ExecutionState;
  last_status: 'success' | 'failed' | 'skipped' | null;
  last_reason: string | null;
  updated_at: string;
  [key: string]: unknown;
}

export interface UpsertStagedActionRequest {
  queue_id: string;
  queue_name: string;
  queue_url: string;
  queue_region: string;
  message_id: string;
  action_type: StagedActionType;
  target_queue_id?: string | null;
  target_queue_url?: string | null;
  target_queue_name?: string | null;
  edited_body?: string | null;
  edited_attributes?: Record<string, SqsMessageAttribute> | null;
  delete_original: boolean;
}

export interface PublishSummary {
  total: number;
  success: number;
  failed: number;
  details: unknown;
}

export interface LiveMessageStatus {
  message_id: string;
  actionable: boolean;
  received_at: string | null;
  visibility_deadline: string | null;
}

export interface QueueSummaryUpdateEvent {
  queue_load_session: string;
  queue_url: string;
  summary: QueueRecord | null;
  error: string | null;
  error_detail: AppError | null;
}

export interface PublishProgress {
  queue_id: string;
  completed: number;
  total: number;
  message_id: string;
  status: 'success' | 'failed';
}

export interface LiveTailUpdateEvent {
  queue_id: string;
  new_message_count: number;
}

export interface LiveTailStoppedEvent {
  queue_id: string;
  reason: string;
}
