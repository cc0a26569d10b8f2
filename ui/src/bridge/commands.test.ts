import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import * as commands from './commands';
import { installMockBridge, type MockBridge } from './mock';
import type { AwsConfig, QueryCachedMessagesRequest, UpsertStagedActionRequest } from './records';

let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge({});
});

afterEach(() => {
  bridge.uninstall();
});

const target = { queue_id: 'q1', queue_name: 'orders', queue_url: 'https://sqs/orders', region: 'eu-west-1' };

const query: QueryCachedMessagesRequest = {
  queue_id: 'q1',
  search_term: undefined,
  date_range_start: '2026-01-01T00:00:00Z',
  facet_filters: [{ key: 'type', values: ['a'] }],
  sort_direction: 'desc',
  cursor: null,
  page_size: 100,
};

// A send action as the page sends it (absent keys left out), and the same with absent values.
const sendActionSent = {
  queue_id: 'q1',
  queue_name: 'orders',
  queue_url: 'https://sqs/orders',
  queue_region: 'eu-west-1',
  message_id: 'm1',
  action_type: 'send',
  target_queue_id: 'q2',
  target_queue_url: 'https://sqs/dlq',
  target_queue_name: 'dlq',
  delete_original: false,
} as const;
const sendAction: UpsertStagedActionRequest = { ...sendActionSent, edited_body: undefined, edited_attributes: null };

const profileConfig: AwsConfig = { target: 'aws', credential_type: { Profile: 'dev' }, region: 'eu-west-1' };
const compatible = (preset: 'localstack' | null | undefined): AwsConfig => ({
  target: 'aws_compatible',
  endpoint_url: 'http://127.0.0.1:4566',
  region: 'us-east-1',
  access_key_id: 'test',
  secret_access_key: 'secret',
  preset,
});
const compatibleArgs = {
  target: 'aws_compatible',
  endpoint_url: 'http://127.0.0.1:4566',
  region: 'us-east-1',
  access_key_id: 'test',
  secret_access_key: 'secret',
};

// Each wrapper, the command it invokes and the exact argument object (undefined: no object at all).
const table: [string, () => Promise<unknown>, string, Record<string, unknown> | undefined][] = [
  ['testAwsConnection', () => commands.testAwsConnection('eu-west-1'), 'test_aws_connection', { region: 'eu-west-1' }],
  [
    'testAwsConnectionWithConfig (profile)',
    () => commands.testAwsConnectionWithConfig(profileConfig),
    'test_aws_connection_with_config',
    { awsConfig: profileConfig },
  ],
  [
    'testAwsConnectionWithConfig (no preset)',
    () => commands.testAwsConnectionWithConfig(compatible(null)),
    'test_aws_connection_with_config',
    { awsConfig: compatibleArgs },
  ],
  [
    'setAwsCredentials (LocalStack preset)',
    () => commands.setAwsCredentials(compatible('localstack')),
    'set_aws_credentials',
    { awsConfig: { ...compatibleArgs, preset: 'localstack' } },
  ],
  [
    'setAwsCredentials (environment)',
    () => commands.setAwsCredentials({ target: 'aws', credential_type: 'Environment', region: 'us-east-2' }),
    'set_aws_credentials',
    { awsConfig: { target: 'aws', credential_type: 'Environment', region: 'us-east-2' } },
  ],
  ['getCurrentAwsConfig', commands.getCurrentAwsConfig, 'get_current_aws_config', undefined],
  ['getCredentialPreferences', commands.getCredentialPreferences, 'get_credential_preferences', undefined],
  ['listAwsProfiles', commands.listAwsProfiles, 'list_aws_profiles', undefined],
  ['getAwsIdentity', commands.getAwsIdentity, 'get_aws_identity', undefined],
  ['listQueues', () => commands.listQueues('eu-west-1'), 'list_queues', { request: { region: 'eu-west-1' } }],
  [
    'hydrateQueueSummaries',
    () => commands.hydrateQueueSummaries('eu-west-1', ['u1', 'u2'], 's7'),
    'hydrate_queue_summaries',
    { region: 'eu-west-1', queueUrls: ['u1', 'u2'], queueLoadSession: 's7' },
  ],
  [
    'fetchMessages',
    () => commands.fetchMessages(target, 100, 900),
    'fetch_messages',
    { request: { ...target, max_messages: 100, visibility_timeout: 900 } },
  ],
  [
    'cancelFetchMessages',
    () => commands.cancelFetchMessages('https://sqs/orders'),
    'cancel_fetch_messages',
    { request: { queue_url: 'https://sqs/orders' } },
  ],
  ['toggleLiveTail', () => commands.toggleLiveTail(target, true), 'toggle_live_tail', { request: { ...target, active: true } }],
  ['getCacheStats', () => commands.getCacheStats('q1'), 'get_cache_stats', { queueId: 'q1' }],
  ['clearQueueCache', () => commands.clearQueueCache('q1'), 'clear_queue_cache', { queueId: 'q1' }],
  [
    'queryCachedMessages',
    () => commands.queryCachedMessages(query),
    'query_cached_messages',
    {
      request: {
        queue_id: 'q1',
        date_range_start: '2026-01-01T00:00:00Z',
        facet_filters: [{ key: 'type', values: ['a'] }],
        sort_direction: 'desc',
        page_size: 100,
      },
    },
  ],
  [
    'getMessageFacets',
    () => commands.getMessageFacets({ ...query, search_term: 'order' }),
    'get_message_facets',
    {
      request: {
        queue_id: 'q1',
        search_term: 'order',
        date_range_start: '2026-01-01T00:00:00Z',
        facet_filters: [{ key: 'type', values: ['a'] }],
        sort_direction: 'desc',
        page_size: 100,
      },
    },
  ],
  ['getMessageDetail', () => commands.getMessageDetail('q1', 'm1'), 'get_message_detail', { queueId: 'q1', messageId: 'm1' }],
  [
    'retrieveMessagePayload',
    () => commands.retrieveMessagePayload('q1', 'm1', 'eu-west-1'),
    'retrieve_message_payload',
    { request: { queue_id: 'q1', message_id: 'm1', region: 'eu-west-1' } },
  ],
  ['getQueueUiState', () => commands.getQueueUiState('q1'), 'get_queue_ui_state', { request: { queue_id: 'q1' } }],
  [
    'saveQueueUiState',
    () =>
      commands.saveQueueUiState({
        queue_id: 'q1',
        active_mode: 'live',
        search_term: 'abc',
        attribute_filter: undefined,
        date_range_start: null,
        selected_message_id: 'm1',
        inspector_open: true,
        facet_filter_open: false,
        inspector_width: 420,
        facet_filter_width: undefined,
      }),
    'save_queue_ui_state',
    {
      request: {
        queue_id: 'q1',
        active_mode: 'live',
        search_term: 'abc',
        selected_message_id: 'm1',
        inspector_open: true,
        facet_filter_open: false,
        inspector_width: 420,
      },
    },
  ],
  [
    'upsertStagedAction',
    () => commands.upsertStagedAction(sendAction),
    'upsert_staged_action',
    { request: sendActionSent },
  ],
  [
    'upsertStagedActions (edit and send with empty attributes)',
    () =>
      commands.upsertStagedActions([
        { ...sendAction, action_type: 'edit_send', edited_body: '{}', edited_attributes: {}, delete_original: true },
      ]),
    'upsert_staged_actions',
    {
      request: {
        actions: [
          { ...sendActionSent, action_type: 'edit_send', edited_body: '{}', edited_attributes: {}, delete_original: true },
        ],
      },
    },
  ],
  ['listStagedActions', commands.listStagedActions, 'list_staged_actions', { request: {} }],
  ['clearStagedActions', () => commands.clearStagedActions('q1'), 'clear_staged_actions', { request: { queue_id: 'q1' } }],
  [
    'removeStagedAction',
    () => commands.removeStagedAction('q1', 'm1'),
    'remove_staged_action',
    { request: { queue_id: 'q1', message_id: 'm1' } },
  ],
  [
    'getLiveMessageStatus',
    () => commands.getLiveMessageStatus('https://sqs/orders', ['m1', 'm2']),
    'get_live_message_status',
    { request: { queue_url: 'https://sqs/orders', message_ids: ['m1', 'm2'] } },
  ],
  ['publishStagedActions', () => commands.publishStagedActions('q1'), 'publish_staged_actions', { request: { queue_id: 'q1' } }],
  [
    'retryOutcomeUnknownAction',
    () => commands.retryOutcomeUnknownAction('a1', true),
    'retry_outcome_unknown_action',
    { request: { action_id: 'a1', acknowledge_possible_duplicate: true } },
  ],
  [
    'cancelOutcomeUnknownAction',
    () => commands.cancelOutcomeUnknownAction('a1'),
    'cancel_outcome_unknown_action',
    { request: { action_id: 'a1', acknowledge_possible_duplicate: false } },
  ],
  [
    'abandonStagedActionDelete',
    () => commands.abandonStagedActionDelete('a1'),
    'abandon_staged_action_delete',
    { request: { action_id: 'a1' } },
  ],
  [
    'listDeadLetterSourceQueues',
    () => commands.listDeadLetterSourceQueues('https://sqs/dlq', 'eu-west-1'),
    'list_dead_letter_source_queues',
    { queueUrl: 'https://sqs/dlq', region: 'eu-west-1' },
  ],
  [
    'getQueueDetails',
    () => commands.getQueueDetails('https://sqs/dlq', 'eu-west-1'),
    'get_queue_details',
    { queueUrl: 'https://sqs/dlq', region: 'eu-west-1' },
  ],
  ['getIdentityPolicyContext', commands.getIdentityPolicyContext, 'get_identity_policy_context', undefined],
  [
    'startMessageMoveTask (to the original sources, no rate)',
    () => commands.startMessageMoveTask('dlq1'),
    'start_message_move_task',
    { request: { source_queue_id: 'dlq1' } },
  ],
  [
    'startMessageMoveTask (destination and rate)',
    () => commands.startMessageMoveTask('dlq1', 'q1', 50),
    'start_message_move_task',
    { request: { source_queue_id: 'dlq1', destination_queue_id: 'q1', max_number_of_messages_per_second: 50 } },
  ],
  [
    'listMessageMoveTasks',
    () => commands.listMessageMoveTasks('dlq1'),
    'list_message_move_tasks',
    { request: { source_queue_id: 'dlq1' } },
  ],
  [
    'cancelMessageMoveTask',
    () => commands.cancelMessageMoveTask('dlq1', 'h1'),
    'cancel_message_move_task',
    { request: { source_queue_id: 'dlq1', task_handle: 'h1' } },
  ],
  ['getPolicyAcceptance', commands.getPolicyAcceptance, 'get_policy_acceptance', undefined],
  ['recordPolicyAcceptance', commands.recordPolicyAcceptance, 'record_policy_acceptance', undefined],
  ['quitApp', commands.quitApp, 'quit_app', undefined],
  ['releaseHeldMessages', commands.releaseHeldMessages, 'release_held_messages', undefined],
  ['getReleaseStatus', commands.getReleaseStatus, 'get_release_status', undefined],
  [
    'getReleaseConfirmation',
    () => commands.getReleaseConfirmation({ kind: 'clear_queue_cache', queue_id: 'q1' }),
    'get_release_confirmation',
    { request: { kind: 'clear_queue_cache', queue_id: 'q1' } },
  ],
  ['leaveApp', () => commands.leaveApp('relaunch'), 'leave_app', { intent: 'relaunch' }],
  ['getPayloadRetrievalSettings', commands.getPayloadRetrievalSettings, 'get_payload_retrieval_settings', undefined],
  [
    'setPayloadRetrievalSettings',
    () =>
      commands.setPayloadRetrievalSettings({
        s3_auto_retrieve_enabled: true,
        s3_auto_retrieve_max_bytes: 262144,
        s3_bucket_property_names: ['bucket'],
        s3_key_property_names: [],
        s3_path_property_names: [],
      }),
    'set_payload_retrieval_settings',
    {
      request: {
        s3_auto_retrieve_enabled: true,
        s3_auto_retrieve_max_bytes: 262144,
        s3_bucket_property_names: ['bucket'],
        s3_key_property_names: [],
        s3_path_property_names: [],
      },
    },
  ],
  ['purgeLocalData', commands.purgeLocalData, 'purge_local_data', undefined],
  ['getLogDirectory', commands.getLogDirectory, 'get_log_directory', undefined],
  ['getStartupProgress', commands.getStartupProgress, 'get_startup_progress', undefined],
];

describe('command wrappers', () => {
  it.each(table)('%s', async (_name, call, cmd, args) => {
    bridge.script(cmd, { ok: null });
    await call();
    expect(bridge.calls).toHaveLength(1);
    const sent = bridge.calls[0]!;
    expect(sent.cmd).toBe(cmd);
    if (args === undefined) expect('args' in sent).toBe(false);
    else expect(sent.args).toStrictEqual(args);
  });

  it('covers every wrapper, each with its own command', () => {
    const wrappers = Object.keys(commands).filter((name) => name !== 'invokeCommand' && name !== 'omitAbsent');
    expect(new Set(table.map(([name]) => name.split(' ')[0]))).toEqual(new Set(wrappers));
    expect(new Set(table.map(([, , cmd]) => cmd)).size).toBe(wrappers.length);
  });

  it('never sends null or undefined at the top of a request', async () => {
    for (const [, call] of table) await call().catch(() => undefined);
    for (const sent of bridge.calls) {
      const request = sent.args?.request;
      if (request && typeof request === 'object' && !Array.isArray(request)) {
        for (const value of Object.values(request)) expect(value ?? 'absent').not.toBe('absent');
      }
    }
  });

  it('passes a refusal from the core on unchanged', async () => {
    const refusal = { QueueNotFound: { queue_name: 'q9' } };
    bridge.script('get_cache_stats', { err: refusal });
    await expect(commands.getCacheStats('q9')).rejects.toStrictEqual(refusal);
    bridge.script('get_cache_stats', { err: 'missing field `queueId`' });
    await expect(commands.getCacheStats('q9')).rejects.toBe('missing field `queueId`');
  });
});
