// The core's commands, one wrapper each. Only the wrappers call invokeCommand, and each builds its
// argument object exactly as the core decodes it. A key whose value is absent is left out, never
// sent as null.
import { postCall } from './transport';
import type {
  AwsConfig,
  AwsProfile,
  CacheStats,
  CachedMessage,
  CallerIdentity,
  CleanupAction,
  CredentialPreferences,
  FetchMessagesResponse,
  IdentityPolicyContext,
  LeaveIntent,
  LiveMessageStatus,
  MessageFacetsResponse,
  MessageMoveTask,
  PayloadRetrievalSettings,
  PolicyAcceptanceStatus,
  HeldMessagesStayHidden,
  SessionOnlyConnection,
  PublishSummary,
  QueryCachedMessagesRequest,
  QueryCachedMessagesResponse,
  QueueRecord,
  QueueUiState,
  ReleaseConfirmation,
  ReleaseStatus,
  SaveQueueUiStateRequest,
  SecretLeftInKeyring,
  StagedAction,
  StartupProgress,
  UpsertStagedActionRequest,
} from './records';

/** Invokes a core command with no argument object, or with the one object `args`. */
export function invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  return postCall(name, args) as Promise<T>;
}

/** A copy of `record` without the keys whose value is undefined or null. */
export function omitAbsent<T extends object>(record: T): Partial<T> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(record)) {
    if (value !== undefined && value !== null) out[key] = value;
  }
  return out as Partial<T>;
}

/** The connection choice as sent: `preset` only when it is the LocalStack preset. */
function awsConfigArgument(config: AwsConfig): AwsConfig {
  if (config.target !== 'aws_compatible') return { target: 'aws', credential_type: config.credential_type, region: config.region };
  const { preset, ...rest } = config;
  return preset === 'localstack' ? { ...rest, preset } : rest;
}

// Connection (start screen and setup dialog).
export const testAwsConnection = (region: string) => invokeCommand<boolean>('test_aws_connection', { region });
export const testAwsConnectionWithConfig = (awsConfig: AwsConfig) =>
  invokeCommand<boolean>('test_aws_connection_with_config', { awsConfig: awsConfigArgument(awsConfig) });
/**
 * Null when the connection was saved; a SessionOnlyConnection when it holds for this run only; a
 * HeldMessagesStayHidden when it was saved but the release before it left held messages hidden.
 */
export const setAwsCredentials = (awsConfig: AwsConfig) =>
  invokeCommand<SessionOnlyConnection | HeldMessagesStayHidden | null>('set_aws_credentials', { awsConfig: awsConfigArgument(awsConfig) });
export const getCurrentAwsConfig = () => invokeCommand<AwsConfig | null>('get_current_aws_config');
export const getCredentialPreferences = () => invokeCommand<CredentialPreferences>('get_credential_preferences');
export const listAwsProfiles = () => invokeCommand<AwsProfile[]>('list_aws_profiles');
export const getAwsIdentity = () => invokeCommand<CallerIdentity>('get_aws_identity');

// Queue catalogue.
export const listQueues = (region: string) => invokeCommand<QueueRecord[]>('list_queues', { request: { region } });
export const hydrateQueueSummaries = (region: string, queueUrls: string[], queueLoadSession: string) =>
  invokeCommand<unknown>('hydrate_queue_summaries', { region, queueUrls, queueLoadSession });
export const getQueueDetails = (queueUrl: string, region: string) =>
  invokeCommand<QueueRecord>('get_queue_details', { queueUrl, region });
export const listDeadLetterSourceQueues = (queueUrl: string, region: string) =>
  invokeCommand<string[]>('list_dead_letter_source_queues', { queueUrl, region });
export const getIdentityPolicyContext = () => invokeCommand<IdentityPolicyContext>('get_identity_policy_context');

// Fetching and live tail.
export interface QueueTarget {
  queue_id: string;
  queue_name: string;
  queue_url: string;
  region: string;
}

export const fetchMessages = (target: QueueTarget, maxMessages: number, visibilityTimeout: number) =>
  invokeCommand<FetchMessagesResponse>('fetch_messages', {
    request: {
      queue_id: target.queue_id,
      queue_name: target.queue_name,
      queue_url: target.queue_url,
      region: target.region,
      max_messages: maxMessages,
      visibility_timeout: visibilityTimeout,
    },
  });
export const cancelFetchMessages = (queueUrl: string) =>
  invokeCommand<boolean>('cancel_fetch_messages', { request: { queue_url: queueUrl } });
export const toggleLiveTail = (target: QueueTarget, active: boolean) =>
  invokeCommand<unknown>('toggle_live_tail', {
    request: {
      queue_id: target.queue_id,
      queue_name: target.queue_name,
      queue_url: target.queue_url,
      region: target.region,
      active,
    },
  });

// The message cache.
export const getCacheStats = (queueId: string) => invokeCommand<CacheStats>('get_cache_stats', { queueId });
export const clearQueueCache = (queueId: string) => invokeCommand<unknown>('clear_queue_cache', { queueId });
export const queryCachedMessages = (request: QueryCachedMessagesRequest) =>
  invokeCommand<QueryCachedMessagesResponse>('query_cached_messages', { request: omitAbsent(request) });
export const getMessageFacets = (request: QueryCachedMessagesRequest) =>
  invokeCommand<MessageFacetsResponse>('get_message_facets', { request: omitAbsent(request) });
export const getMessageDetail = (queueId: string, messageId: string) =>
  invokeCommand<CachedMessage | null>('get_message_detail', { queueId, messageId });
export const retrieveMessagePayload = (queueId: string, messageId: string, region: string) =>
  invokeCommand<CachedMessage>('retrieve_message_payload', {
    request: { queue_id: queueId, message_id: messageId, region },
  });
export const getQueueUiState = (queueId: string) =>
  invokeCommand<QueueUiState | null>('get_queue_ui_state', { request: { queue_id: queueId } });
export const saveQueueUiState = (request: SaveQueueUiStateRequest) =>
  invokeCommand<unknown>('save_queue_ui_state', { request: omitAbsent(request) });

// Staged actions and publishing.
export const upsertStagedAction = (action: UpsertStagedActionRequest) =>
  invokeCommand<StagedAction>('upsert_staged_action', { request: omitAbsent(action) });
export const upsertStagedActions = (actions: UpsertStagedActionRequest[]) =>
  invokeCommand<StagedAction[]>('upsert_staged_actions', { request: { actions: actions.map((a) => omitAbsent(a)) } });
/** Lists the staged actions of every queue: the page never narrows the list to one queue. */
export const listStagedActions = () => invokeCommand<StagedAction[]>('list_staged_actions', { request: {} });
export const clearStagedActions = (queueId: string) =>
  invokeCommand<unknown>('clear_staged_actions', { request: { queue_id: queueId } });
export const removeStagedAction = (queueId: string, messageId: string) =>
  invokeCommand<unknown>('remove_staged_action', { request: { queue_id: queueId, message_id: messageId } });
export const getLiveMessageStatus = (queueUrl: string, messageIds: string[]) =>
  invokeCommand<LiveMessageStatus[]>('get_live_message_status', {
    request: { queue_url: queueUrl, message_ids: messageIds },
  });
export const publishStagedActions = (queueId: string) =>
  invokeCommand<PublishSummary>('publish_staged_actions', { request: { queue_id: queueId } });
export const retryOutcomeUnknownAction = (actionId: string, acknowledgePossibleDuplicate: boolean) =>
  invokeCommand<unknown>('retry_outcome_unknown_action', {
    request: { action_id: actionId, acknowledge_possible_duplicate: acknowledgePossibleDuplicate },
  });
export const cancelOutcomeUnknownAction = (actionId: string) =>
  invokeCommand<unknown>('cancel_outcome_unknown_action', {
    request: { action_id: actionId, acknowledge_possible_duplicate: false },
  });
export const abandonStagedActionDelete = (actionId: string) =>
  invokeCommand<unknown>('abandon_staged_action_delete', { request: { action_id: actionId } });

// Redrive.
export const startMessageMoveTask = (
  sourceQueueId: string,
  destinationQueueId?: string | null,
  maxNumberOfMessagesPerSecond?: number | null,
) =>
  invokeCommand<unknown>('start_message_move_task', {
    request: omitAbsent({
      source_queue_id: sourceQueueId,
      destination_queue_id: destinationQueueId,
      max_number_of_messages_per_second: maxNumberOfMessagesPerSecond,
    }),
  });
export const listMessageMoveTasks = (sourceQueueId: string) =>
  invokeCommand<MessageMoveTask[]>('list_message_move_tasks', { request: { source_queue_id: sourceQueueId } });
export const cancelMessageMoveTask = (sourceQueueId: string, taskHandle: string) =>
  invokeCommand<unknown>('cancel_message_move_task', {
    request: { source_queue_id: sourceQueueId, task_handle: taskHandle },
  });

// Start-up: answered at once, also while the core is still updating the cache.
export const getStartupProgress = () => invokeCommand<StartupProgress>('get_startup_progress');

// Policy acceptance, leaving and held messages.
export const getPolicyAcceptance = () => invokeCommand<PolicyAcceptanceStatus>('get_policy_acceptance');
export const recordPolicyAcceptance = () => invokeCommand<PolicyAcceptanceStatus>('record_policy_acceptance');
export const quitApp = () => invokeCommand<unknown>('quit_app');
export const releaseHeldMessages = () => invokeCommand<null>('release_held_messages');
export const getReleaseStatus = () => invokeCommand<ReleaseStatus>('get_release_status');
export const getReleaseConfirmation = (action: CleanupAction) =>
  invokeCommand<ReleaseConfirmation>('get_release_confirmation', { request: action });
export const leaveApp = (intent: LeaveIntent) => invokeCommand<unknown>('leave_app', { intent });

// Settings.
export const getPayloadRetrievalSettings = () =>
  invokeCommand<PayloadRetrievalSettings>('get_payload_retrieval_settings');
export const setPayloadRetrievalSettings = (settings: PayloadRetrievalSettings) =>
  invokeCommand<unknown>('set_payload_retrieval_settings', { request: omitAbsent(settings) });
/** Null when everything was deleted; a SecretLeftInKeyring when the keyring kept the connection's secret. */
export const purgeLocalData = () => invokeCommand<SecretLeftInKeyring | null>('purge_local_data');
export const getLogDirectory = () => invokeCommand<string>('get_log_directory');
