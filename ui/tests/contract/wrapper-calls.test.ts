// Every command wrapper of the page, called for real with representative arguments through a
// recording bridge: the calls it sends are what the core has to accept. With OMBREL_WRAPPER_CALLS
// set to a file path, the calls are written there as JSON lines {"cmd", "args"?}, in the order
// below, for the core's contract test (tests/integration), which sends each through ombrel-cmd and
// expects no argument refusal. Without it the test only checks that every wrapper is listed.
import { writeFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import * as commands from '../../src/bridge/commands';
import { installMockBridge, type MockBridge } from '../../src/bridge/mock';
import type { AwsConfig, UpsertStagedActionRequest } from '../../src/bridge/records';

// Nothing listens on this loopback port: a call that reaches it fails at once.
const endpoint = 'http://127.0.0.1:9';
const target = { queue_id: 'q1', queue_name: 'orders', queue_url: `${endpoint}/000000000000/orders`, region: 'us-east-1' };
const compatible = (preset: 'localstack' | null): AwsConfig => ({
  target: 'aws_compatible',
  endpoint_url: endpoint,
  region: 'us-east-1',
  access_key_id: 'test',
  secret_access_key: 'secret',
  preset,
});
const action = (overrides: Partial<UpsertStagedActionRequest>): UpsertStagedActionRequest => ({
  queue_id: 'q1',
  queue_name: 'orders',
  queue_url: target.queue_url,
  queue_region: 'us-east-1',
  message_id: 'm1',
  action_type: 'delete',
  delete_original: false,
  ...overrides,
});
const sendAction = action({
  message_id: 'm2',
  action_type: 'send',
  target_queue_id: 'q2',
  target_queue_url: `${endpoint}/000000000000/dlq`,
  target_queue_name: 'dlq',
  edited_body: null,
  edited_attributes: undefined,
});
const editSendAction = action({
  message_id: 'm3',
  action_type: 'edit_send',
  target_queue_id: 'q2',
  target_queue_url: `${endpoint}/000000000000/dlq`,
  target_queue_name: 'dlq',
  edited_body: '{"order":1}',
  edited_attributes: {
    kind: { data_type: 'String', string_value: 'order' },
    blob: { data_type: 'Binary', binary_value_base64: 'AAE=' },
  },
  delete_original: true,
});
const query = {
  queue_id: 'q1',
  search_term: 'order',
  date_range_start: '2026-01-01T00:00:00Z',
  date_range_end: '2026-02-01T00:00:00.5+01:00',
  facet_filters: [
    { key: 'type', values: ['a', 'b'] },
    { scope: 'body' as const, key: 'customer.id', values: ['7'] },
  ],
  sort_direction: 'asc' as const,
  cursor: null,
  page_size: 50,
};

// Each wrapper (the label's first word names it) with representative arguments. The calls that end
// the program (quitApp, leaveApp) come last.
const wrapperCalls: [string, () => Promise<unknown>][] = [
  ['getPolicyAcceptance', commands.getPolicyAcceptance],
  ['recordPolicyAcceptance', commands.recordPolicyAcceptance],
  ['getCurrentAwsConfig', commands.getCurrentAwsConfig],
  ['getCredentialPreferences', commands.getCredentialPreferences],
  ['listAwsProfiles', commands.listAwsProfiles],
  ['testAwsConnectionWithConfig (profile)', () => commands.testAwsConnectionWithConfig({ target: 'aws', credential_type: { Profile: 'dev' }, region: 'eu-west-1' })],
  ['testAwsConnectionWithConfig (environment)', () => commands.testAwsConnectionWithConfig({ target: 'aws', credential_type: 'Environment', region: 'eu-west-1' })],
  ['testAwsConnectionWithConfig (compatible)', () => commands.testAwsConnectionWithConfig(compatible(null))],
  ['setAwsCredentials (LocalStack preset)', () => commands.setAwsCredentials(compatible('localstack'))],
  ['setAwsCredentials (compatible)', () => commands.setAwsCredentials(compatible(null))],
  ['testAwsConnection', () => commands.testAwsConnection('us-east-1')],
  ['getAwsIdentity', commands.getAwsIdentity],
  ['getIdentityPolicyContext', commands.getIdentityPolicyContext],
  ['listQueues', () => commands.listQueues('us-east-1')],
  ['hydrateQueueSummaries', () => commands.hydrateQueueSummaries('us-east-1', [target.queue_url], 'session-1')],
  ['getQueueDetails', () => commands.getQueueDetails(target.queue_url, 'us-east-1')],
  ['listDeadLetterSourceQueues', () => commands.listDeadLetterSourceQueues(target.queue_url, 'us-east-1')],
  ['fetchMessages', () => commands.fetchMessages(target, 10, 30)],
  ['cancelFetchMessages', () => commands.cancelFetchMessages(target.queue_url)],
  ['toggleLiveTail (on)', () => commands.toggleLiveTail(target, true)],
  ['toggleLiveTail (off)', () => commands.toggleLiveTail(target, false)],
  ['getCacheStats', () => commands.getCacheStats('q1')],
  ['queryCachedMessages', () => commands.queryCachedMessages(query)],
  ['queryCachedMessages (no filters)', () => commands.queryCachedMessages({ queue_id: 'q1', facet_filters: [], sort_direction: 'desc', page_size: 100 })],
  ['getMessageFacets', () => commands.getMessageFacets(query)],
  ['getMessageDetail', () => commands.getMessageDetail('q1', 'm1')],
  ['retrieveMessagePayload', () => commands.retrieveMessagePayload('q1', 'm1', 'us-east-1')],
  ['getQueueUiState', () => commands.getQueueUiState('q1')],
  [
    'saveQueueUiState',
    () =>
      commands.saveQueueUiState({
        queue_id: 'q1',
        active_mode: 'live',
        search_term: 'abc',
        attribute_filter: null,
        date_range_start: '2026-01-01T00:00:00Z',
        date_range_end: undefined,
        selected_message_id: 'm1',
        inspector_open: true,
        facet_filter_open: false,
        inspector_width: 420,
        facet_filter_width: 280,
      }),
  ],
  ['upsertStagedAction (delete)', () => commands.upsertStagedAction(action({}))],
  ['upsertStagedAction (send)', () => commands.upsertStagedAction(sendAction)],
  ['upsertStagedActions', () => commands.upsertStagedActions([editSendAction, action({ message_id: 'm4' })])],
  ['listStagedActions', commands.listStagedActions],
  ['getLiveMessageStatus', () => commands.getLiveMessageStatus(target.queue_url, ['m1', 'm2'])],
  ['publishStagedActions', () => commands.publishStagedActions('q1')],
  ['retryOutcomeUnknownAction', () => commands.retryOutcomeUnknownAction('a1', true)],
  ['cancelOutcomeUnknownAction', () => commands.cancelOutcomeUnknownAction('a1')],
  ['abandonStagedActionDelete', () => commands.abandonStagedActionDelete('a1')],
  ['removeStagedAction', () => commands.removeStagedAction('q1', 'm1')],
  ['clearStagedActions', () => commands.clearStagedActions('q1')],
  ['startMessageMoveTask (to the sources)', () => commands.startMessageMoveTask('dlq1')],
  ['startMessageMoveTask (destination and rate)', () => commands.startMessageMoveTask('dlq1', 'q1', 50)],
  ['listMessageMoveTasks', () => commands.listMessageMoveTasks('dlq1')],
  ['cancelMessageMoveTask', () => commands.cancelMessageMoveTask('dlq1', 'h1')],
  ['getPayloadRetrievalSettings', commands.getPayloadRetrievalSettings],
  [
    'setPayloadRetrievalSettings',
    () =>
      commands.setPayloadRetrievalSettings({
        s3_auto_retrieve_enabled: true,
        s3_auto_retrieve_max_bytes: 262144,
        s3_bucket_property_names: ['bucket'],
        s3_key_property_names: ['key'],
        s3_path_property_names: [],
      }),
  ],
  ['getLogDirectory', commands.getLogDirectory],
  ['getStartupProgress', commands.getStartupProgress],
  ['getReleaseStatus', commands.getReleaseStatus],
  ['getReleaseConfirmation (close)', () => commands.getReleaseConfirmation({ kind: 'close_app' })],
  ['getReleaseConfirmation (relaunch)', () => commands.getReleaseConfirmation({ kind: 'relaunch_app' })],
  ['getReleaseConfirmation (switch identity)', () => commands.getReleaseConfirmation({ kind: 'switch_identity' })],
  ['getReleaseConfirmation (clear cache)', () => commands.getReleaseConfirmation({ kind: 'clear_queue_cache', queue_id: 'q1' })],
  ['releaseHeldMessages', commands.releaseHeldMessages],
  ['clearQueueCache', () => commands.clearQueueCache('q1')],
  ['purgeLocalData', commands.purgeLocalData],
  ['quitApp', commands.quitApp],
  ['leaveApp (quit)', () => commands.leaveApp('quit')],
  ['leaveApp (relaunch)', () => commands.leaveApp('relaunch')],
];

let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge({});
});

afterEach(() => {
  bridge.uninstall();
});

describe('wrapper calls for the core contract test', () => {
  it('lists every wrapper', () => {
    const wrappers = Object.keys(commands).filter((name) => name !== 'invokeCommand' && name !== 'omitAbsent');
    expect(new Set(wrapperCalls.map(([label]) => label.split(' ')[0]))).toEqual(new Set(wrappers));
  });

  it('records the call of each wrapper', async () => {
    const lines: string[] = [];
    for (const [label, call] of wrapperCalls) {
      const before = bridge.calls.length;
      await call().catch(() => undefined);
      expect(bridge.calls.length, label).toBe(before + 1);
      lines.push(JSON.stringify(bridge.calls[before]!));
    }
    const out = process.env.OMBREL_WRAPPER_CALLS;
    if (out) writeFileSync(out, lines.map((line) => `${line}\n`).join(''));
  });
});
