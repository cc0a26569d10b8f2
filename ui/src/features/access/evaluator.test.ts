import { describe, expect, it } from 'vitest';
import type { CallerIdentity, IdentityPolicyContext } from '../../bridge/records';
import {
  buildQueueAccessModel,
  buildRedriveAccessModel,
  diagnosticsText,
  missingStatementsText,
  operationStatus,
  requirementStatus,
} from './evaluator';
import type { AccessOperation, OperationId, QueueAccessInput, QueueAccessModel, RedriveDestination } from './model';
import {
  ACCOUNT,
  EVERYDAY_ACTIONS,
  OTHER_ACCOUNT,
  arnOf,
  identityContext,
  policy,
  queue,
  queuePolicy,
  roleCaller,
  userCaller,
} from './testFixtures';

const LOADED_AT = 1_700_000_000_000;

function model(overrides: Partial<QueueAccessInput> = {}): QueueAccessModel {
  return buildQueueAccessModel({
    record: queue('orders'),
    loadedAt: LOADED_AT,
    identityContext: identityContext([]),
    identityError: null,
    caller: userCaller(),
    isDeadLetterQueue: false,
    ...overrides,
  });
}

const operation = (m: QueueAccessModel, id: OperationId) => m.operations.find((op) => op.id === id)!;
const requirement = (op: AccessOperation, action: string, resource?: string) =>
  op.requirements.find((r) => r.action === action && (resource === undefined || r.resource === resource))!;

/** The assessed sqs:ReceiveMessage of browsing, for a queue and an identity. */
function receive(overrides: Partial<QueueAccessInput> = {}) {
  return requirement(operation(model(overrides), 'browse'), 'sqs:ReceiveMessage');
}

const allowWith = (fields: Record<string, unknown>) => identityContext([policy('grant', [{ Effect: 'Allow', ...fields }])]);

describe('statement matching', () => {
  const ARN = arnOf('orders');
  it.each([
    ['sqs:* matches', { Action: 'sqs:*', Resource: '*' }, 'policy_appears_allowed'],
    ['action patterns ignore case', { Action: 'SQS:ReceiveMessage', Resource: ARN }, 'policy_appears_allowed'],
    ['a trailing star', { Action: 'sqs:Receive*', Resource: ARN }, 'policy_appears_allowed'],
    ['a star inside', { Action: 'sqs:*Mess*ge', Resource: ARN }, 'policy_appears_allowed'],
    ['"?" matches only a question mark', { Action: 'sqs:Receive?essage', Resource: ARN }, 'policy_shows_no_allow'],
    ['another action', { Action: ['sqs:SendMessage'], Resource: ARN }, 'policy_shows_no_allow'],
    ['empty strings do not count', { Action: ['', 'sqs:SendMessage'], Resource: ARN }, 'policy_shows_no_allow'],
    ['NotAction without the action', { NotAction: 'sqs:SendMessage', Resource: ARN }, 'policy_appears_allowed'],
    ['NotAction naming the action', { NotAction: 'sqs:Receive*', Resource: ARN }, 'policy_shows_no_allow'],
    ['Action alone decides over NotAction', { Action: 'sqs:ReceiveMessage', NotAction: 'sqs:ReceiveMessage' }, 'policy_appears_allowed'],
    ['NotAction ignored when Action misses', { Action: 'sqs:SendMessage', NotAction: 'sqs:SendMessage' }, 'policy_shows_no_allow'],
    ['neither Action nor NotAction never applies', { Resource: '*' }, 'policy_shows_no_allow'],
    ['neither Resource nor NotResource applies everywhere', { Action: 'sqs:ReceiveMessage' }, 'policy_appears_allowed'],
    ['resource pattern with a star', { Action: '*', Resource: `arn:aws:sqs:*:${ACCOUNT}:ord*` }, 'policy_appears_allowed'],
    ['resource patterns keep case', { Action: '*', Resource: `arn:aws:sqs:us-east-1:${ACCOUNT}:Orders` }, 'policy_shows_no_allow'],
    ['NotResource naming the queue', { Action: '*', NotResource: ARN }, 'policy_shows_no_allow'],
    ['NotResource naming another queue', { Action: '*', NotResource: arnOf('other') }, 'policy_appears_allowed'],
    ['Condition present', { Action: '*', Condition: { Bool: { 'aws:SecureTransport': 'true' } } }, 'unknown'],
    ['Condition null', { Action: '*', Condition: null }, 'policy_appears_allowed'],
  ])('%s', (_name, fields, expected) => {
    expect(receive({ identityContext: allowWith(fields) }).assessment).toBe(expected);
  });

  it.each([
    ['orders-dlq', true],
    ['Orders-dlq', false],
    ['orders', false],
  ])('resource pattern ending in :orders-* against %s', (name, allowed) => {
    const ctx = allowWith({ Action: 'sqs:ReceiveMessage', Resource: `arn:aws:sqs:us-east-1:${ACCOUNT}:orders-*` });
    expect(receive({ record: queue(name), identityContext: ctx }).assessment).toBe(
      allowed ? 'policy_appears_allowed' : 'policy_shows_no_allow',
    );
  });

  it.each([
    ['Allow', 'policy_appears_allowed'],
    ['ALLOW', 'policy_appears_allowed'],
    ['Audit', 'policy_shows_no_allow'],
  ])('effect %s', (effect, expected) => {
    const ctx = identityContext([policy('p', [{ Effect: effect, Action: '*', Resource: '*' }])]);
    expect(receive({ identityContext: ctx }).assessment).toBe(expected);
  });

  it('a deny wins over an allow; a conditional deny makes it unknown', () => {
    const deny = identityContext([
      policy('p', [
        { Effect: 'Allow', Action: '*', Resource: '*' },
        { Sid: 'NoReads', Effect: 'Deny', Action: 'sqs:ReceiveMessage', Resource: '*' },
      ]),
    ]);
    expect(receive({ identityContext: deny })).toMatchObject({
      assessment: 'policy_explicitly_denies',
      denyKind: 'explicit_statement',
      details: ['Inline User policy "p", Sid "NoReads" explicitly denies this action.'],
    });
    const conditional = identityContext([
      policy('p', [
        { Effect: 'Allow', Action: '*', Resource: '*' },
        { Effect: 'Deny', Action: 'sqs:*', Condition: { IpAddress: {} } },
      ]),
    ]);
    expect(receive({ identityContext: conditional })).toMatchObject({
      assessment: 'unknown',
      unknownReason: 'conditional',
      details: ['Inline User policy "p" deny is conditional.'],
    });
  });
});

describe('queue policy principals', () => {
  const withPrincipal = (principal: unknown, caller: CallerIdentity = userCaller()) =>
    receive({
      caller,
      record: queue('orders', {
        policy_json: queuePolicy([{ Sid: 'Consumers', Effect: 'Allow', Principal: principal, Action: 'sqs:*', Resource: arnOf('orders') }]),
      }),
    });

  it.each([
    ['"*"', '*', true],
    ['the caller ARN', { AWS: `arn:aws:iam::${ACCOUNT}:user/alice` }, true],
    ['the account id in a list', { AWS: ['999999999999', ACCOUNT] }, true],
    ['the account root', { AWS: `arn:aws:iam::${ACCOUNT}:root` }, true],
    ['an array of strings', ['nobody', `arn:aws:iam::${ACCOUNT}:user/alice`], true],
    ['another case', { AWS: `arn:aws:iam::${ACCOUNT}:user/Alice` }, false],
    ['another account', { AWS: `arn:aws:iam::${OTHER_ACCOUNT}:root` }, false],
    ['a service principal', { Service: 'sns.amazonaws.com' }, false],
    ['no principal', undefined, false],
  ])('%s', (_name, principal, allowed) => {
    const result = withPrincipal(principal);
    expect(result.assessment).toBe(allowed ? 'policy_appears_allowed' : 'policy_shows_no_allow');
    if (allowed) expect(result.details).toEqual(['Queue policy (Sid "Consumers") allows this action.']);
    else expect(result.details[0]).toBe('Queue policy mentions this action, but not for the current principal.');
  });

  it('an assumed-role caller is matched by the role ARN, path included', () => {
    expect(withPrincipal({ AWS: `arn:aws:iam::${ACCOUNT}:role/team/ops-role` }, roleCaller()).assessment).toBe('policy_appears_allowed');
    expect(withPrincipal({ AWS: `arn:aws:iam::${ACCOUNT}:role/ops-role` }, roleCaller()).assessment).toBe('policy_shows_no_allow');
  });
});

describe('notes and labels', () => {
  it.each([
    ['no policy', null, 'No queue resource policy is attached.'],
    ['a policy that is not JSON', '{not json', 'No queue resource policy is attached.'],
    ['no statements', queuePolicy([]), 'Queue policy is present but has no statements.'],
    ['another action', queuePolicy([{ Effect: 'Allow', Principal: '*', Action: 'sqs:SendMessage' }]), 'Queue policy does not mention this action.'],
    [
      'another resource',
      queuePolicy([{ Effect: 'Allow', Principal: '*', Action: 'sqs:ReceiveMessage', Resource: arnOf('other') }]),
      'Queue policy action matched, but resource scope did not match this queue.',
    ],
  ])('%s', (_name, policyJson, note) => {
    expect(receive({ record: queue('orders', { policy_json: policyJson }) })).toMatchObject({
      assessment: 'policy_shows_no_allow',
      details: [note, 'No identity policies were returned for the current principal.'],
    });
  });

  it('labels identity statements by type, source, name and Sid; reports documents that do not parse', () => {
    const ctx = identityContext([
      policy('broken', [], { document_json: '{' }),
      policy('team-read', [{ Effect: 'Allow', Action: 'sqs:ReceiveMessage' }], { policy_type: 'managed', source: 'role' }),
      policy('mine', [{ Sid: 'Reads', Effect: 'Allow', Action: 'sqs:ReceiveMessage', Condition: { x: 1 } }]),
    ]);
    const m = model({ identityContext: ctx });
    expect(requirement(operation(m, 'browse'), 'sqs:ReceiveMessage').details).toEqual([
      'Managed Role policy "team-read" allows this action.',
    ]);
    // Nothing matched: the notes, with the unparsable document named.
    expect(requirement(operation(m, 'send_to_queue'), 'sqs:SendMessage').details).toEqual([
      'No queue resource policy is attached.',
      'Unable to parse identity policy "broken".',
    ]);
  });

  it('identity statements that match nothing give one note', () => {
    const ctx = identityContext([policy('p', [{ Effect: 'Allow', Action: 'sqs:SendMessage' }])]);
    expect(receive({ identityContext: ctx }).details).toEqual([
      'No queue resource policy is attached.',
      'No identity policy statement matched this action for this queue.',
    ]);
  });

  it('keeps only the first six texts of more than six matching statements', () => {
    const statements = Array.from({ length: 8 }, (_, i) => ({ Sid: `S${i + 1}`, Effect: 'Allow', Action: 'sqs:*' }));
    const details = receive({ identityContext: identityContext([policy('many', statements)]) }).details;
    expect(details).toEqual(statements.slice(0, 6).map((s) => `Inline User policy "many", Sid "${s.Sid}" allows this action.`));
  });
});

describe('identity coverage', () => {
  it.each([
    ['unreadable after a failed load', { identityContext: null, identityError: 'boom' }, 'unreadable', 'unknown'],
    ['absent before the context came', { identityContext: null }, 'absent', 'unknown'],
    ['partial with warnings', { identityContext: identityContext([], ['ListAttachedUserPolicies failed']) }, 'partial', 'unknown'],
    [
      'partial with a policy without document',
      { identityContext: identityContext([policy('managed', [], { document_json: null })]) },
      'partial',
      'unknown',
    ],
    ['complete', {}, 'complete', 'policy_shows_no_allow'],
  ])('%s', (_name, overrides: Partial<QueueAccessInput>, coverage, assessment) => {
    const m = model(overrides);
    expect(m.identityCoverage).toBe(coverage);
    const result = requirement(operation(m, 'browse'), 'sqs:ReceiveMessage');
    expect(result.assessment).toBe(assessment);
    if (assessment === 'unknown') expect(result.unknownReason).toBe('context_unreadable');
  });
});

describe('cross-account queues', () => {
  const foreign = (statements: unknown[]) =>
    queue('shared', { queue_arn: arnOf('shared', OTHER_ACCOUNT), policy_json: statements.length ? queuePolicy(statements) : null });
  const queueAllows = { Sid: 'Partner', Effect: 'Allow', Principal: { AWS: ACCOUNT }, Action: 'sqs:*', Resource: arnOf('shared', OTHER_ACCOUNT) };
  const identityAllows = allowWith({ Action: 'sqs:*', Resource: '*' });

  it('both sides allowing: appears allowed with both texts', () => {
    expect(receive({ record: foreign([queueAllows]), identityContext: identityAllows })).toMatchObject({
      assessment: 'policy_appears_allowed',
      details: ['Queue policy (Sid "Partner") allows this action.', 'Inline User policy "grant" allows this action.'],
    });
  });

  it('only the queue policy allowing: no visible allow, or unreadable without complete coverage', () => {
    expect(receive({ record: foreign([queueAllows]) })).toMatchObject({ assessment: 'unknown', unknownReason: 'no_visible_allow' });
    const partial = receive({ record: foreign([queueAllows]), identityContext: identityContext([], ['w']) });
    expect(partial).toMatchObject({ assessment: 'unknown', unknownReason: 'context_unreadable' });
    expect(partial.details[0]).toBe(
      'Cross-account queue policy allows this caller, but identity policies are not readable to confirm the identity-side grant.',
    );
  });

  it('a conditional allow leaves it unknown', () => {
    expect(receive({ record: foreign([{ ...queueAllows, Condition: { a: 1 } }]), identityContext: identityAllows })).toMatchObject({
      assessment: 'unknown',
      unknownReason: 'conditional',
    });
  });

  it('no queue-policy allow is denied even when the identity policies allow, with the administrator note', () => {
    const m = model({ record: foreign([]), identityContext: identityAllows });
    const result = requirement(operation(m, 'browse'), 'sqs:ReceiveMessage');
    expect(result).toMatchObject({ assessment: 'policy_explicitly_denies', denyKind: 'cross_account_missing_allow' });
    expect(result.details[0]).toBe('Cross-account access requires a visible queue-policy allow for the caller; none matched.');
    expect(requirementStatus(result.assessment).text).toBe('Denied by policy');
    expect(operation(m, 'browse').assessment).toBe('denied');
    expect(m.verdict.browse).toBe('browse_denied');
    expect(m.warnings[0]).toBe(`Cross-account queue detected (queue account ${OTHER_ACCOUNT}, caller account ${ACCOUNT}).`);
    expect(missingStatementsText(m.operations)).toContain(
      "sqs:ReceiveMessage on this queue\nCross-account access requires an Allow for your principal in the queue's resource policy — ask the queue-owning account's administrator.",
    );
  });

  it('an unknown caller account is treated as the same account', () => {
    expect(receive({ record: foreign([]), caller: null, identityContext: identityAllows }).assessment).toBe('policy_appears_allowed');
  });
});

describe('KMS and S3 requirements', () => {
  const kmsQueue = (sse: boolean | null) => queue('secure', { kms_master_key_id: 'alias/orders', sqs_managed_sse_enabled: sse });

  it('a queue with a key needs kms:Decrypt to browse and GenerateDataKey and Decrypt to send', () => {
    const m = model({ record: kmsQueue(false), identityContext: allowWith({ Action: 'kms:Decrypt', Resource: '*' }) });
    const browseKms = operation(m, 'browse').requirements.filter((r) => r.resourceKind === 'kms');
    expect(browseKms).toMatchObject([
      { action: 'kms:Decrypt', resource: 'alias/orders', resourceLabel: 'KMS key alias/orders', assessment: 'policy_appears_allowed' },
    ]);
    expect(operation(m, 'send_to_queue').requirements.filter((r) => r.resourceKind === 'kms')).toMatchObject([
      { action: 'kms:GenerateDataKey', assessment: 'policy_shows_no_allow' },
      { action: 'kms:Decrypt', assessment: 'policy_appears_allowed' },
    ]);
    expect(m.warnings).toContain('Queue uses SSE-KMS. Fetch and send also require KMS permissions on the queue key.');
  });

  it('KMS evaluation without complete coverage is unknown', () => {
    const m = model({ record: kmsQueue(null), identityContext: null, identityError: 'nope' });
    expect(requirement(operation(m, 'browse'), 'kms:Decrypt')).toMatchObject({ assessment: 'unknown', unknownReason: 'context_unreadable' });
  });

  it('SSE-SQS has no KMS requirements even with a key id', () => {
    const m = model({ record: kmsQueue(true) });
    expect(m.operations.flatMap((op) => op.requirements).filter((r) => r.resourceKind === 'kms')).toEqual([]);
    expect(m.warnings).not.toContain('Queue uses SSE-KMS. Fetch and send also require KMS permissions on the queue key.');
  });

  it('offloaded payloads need s3:GetObject on the payload bucket, never evaluated', () => {
    expect(operation(model({ identityContext: allowWith({ Action: '*', Resource: '*' }) }), 'retrieve_s3_payloads')).toEqual({
      id: 'retrieve_s3_payloads',
      label: 'Retrieve offloaded S3 payloads',
      assessment: 'unknown',
      requirements: [
        {
          action: 's3:GetObject',
          resource: 'payload-bucket',
          resourceLabel: 'payload bucket (known from message pointers)',
          resourceKind: 'external',
          assessment: 'unknown',
          unknownReason: 'not_evaluated',
          details: ['No policy or runtime evidence is available for this resource.'],
        },
      ],
    });
  });
});

describe('the access model of a queue', () => {
  const everyday = allowWith({ Action: EVERYDAY_ACTIONS, Resource: arnOf('orders') });

  it('loading the attributes counts as proof of sqs:GetQueueAttributes', () => {
    expect(requirement(operation(model(), 'browse'), 'sqs:GetQueueAttributes')).toMatchObject({
      assessment: 'observed_allowed',
      details: ['Verified by loading queue attributes.'],
      observedAt: LOADED_AT,
    });
  });

  it('lists the six operations with their labels and requirements', () => {
    const m = model({ isDeadLetterQueue: true });
    expect(m.operations.map((op) => [op.id, op.label, op.requirements.map((r) => r.action)])).toEqual([
      ['browse', 'Browse messages', ['sqs:GetQueueAttributes', 'sqs:ReceiveMessage']],
      ['release', 'Release / requeue visibility', ['sqs:ChangeMessageVisibility']],
      ['publish_deletes', 'Publish staged deletes', ['sqs:ChangeMessageVisibility', 'sqs:DeleteMessage']],
      ['send_to_queue', 'Send to this queue', ['sqs:SendMessage']],
      ['redrive', 'Queue redrive', ['sqs:StartMessageMoveTask', 'sqs:ReceiveMessage', 'sqs:DeleteMessage', 'sqs:GetQueueAttributes']],
      ['retrieve_s3_payloads', 'Retrieve offloaded S3 payloads', ['s3:GetObject']],
    ]);
    expect(m.operations[0]!.requirements.every((r) => r.resourceLabel === 'this queue' && r.resource === arnOf('orders'))).toBe(true);
  });

  it.each([
    ['everything allowed, no DLQ', { identityContext: everyday }, 'browse_appears_allowed', 0, 1, ['ready_policy', 'ready_policy', 'ready_policy', 'ready_policy', 'not_applicable', 'unknown']],
    ['everything allowed, a DLQ', { identityContext: allowWith({ Action: 'sqs:*' }), isDeadLetterQueue: true }, 'browse_appears_allowed', 0, 2, ['ready_policy', 'ready_policy', 'ready_policy', 'ready_policy', 'needs_context', 'unknown']],
    ['nothing allowed, complete', { isDeadLetterQueue: true }, 'browse_unverified', 5, 1, ['missing_allow', 'missing_allow', 'missing_allow', 'missing_allow', 'missing_allow', 'unknown']],
    ['no record', { record: null, loadedAt: null, identityContext: everyday, isDeadLetterQueue: true }, 'browse_unverified', 0, 6, ['unknown', 'unknown', 'unknown', 'unknown', 'needs_context', 'unknown']],
  ])('%s', (_name, overrides: Partial<QueueAccessInput>, browse, blocked, unchecked, assessments) => {
    const m = model(overrides);
    expect(m.operations.map((op) => op.assessment)).toEqual(assessments);
    expect(m.verdict).toEqual({ browse, blockedCount: blocked, uncheckedCount: unchecked });
  });

  it('without a record every queue requirement is not evaluated', () => {
    const m = model({ record: null, loadedAt: null });
    expect(new Set(m.operations.flatMap((op) => op.requirements).map((r) => r.unknownReason))).toEqual(new Set(['not_evaluated']));
    expect(m.warnings).toEqual([]);
  });

  it('a queue-policy deny of receiving denies browsing', () => {
    const record = queue('orders', {
      policy_json: queuePolicy([{ Effect: 'Deny', Principal: '*', Action: 'sqs:ReceiveMessage', Resource: arnOf('orders') }]),
    });
    const m = model({ record, identityContext: everyday });
    expect(operation(m, 'browse').assessment).toBe('denied');
    expect(m.verdict.browse).toBe('browse_denied');
    expect(requirement(operation(m, 'browse'), 'sqs:ReceiveMessage').details).toEqual([
      'Queue policy (unnamed statement) explicitly denies this action.',
    ]);
  });

  it('gives its warnings in order, each once', () => {
    const m = model({
      record: queue('shared', { queue_arn: arnOf('shared', OTHER_ACCOUNT), kms_master_key_id: 'k1' }),
      identityContext: identityContext([], [
        'No queue resource policy is attached. IAM identity policies are the source of truth.',
        'ListUserPolicies failed',
        'ListUserPolicies failed',
      ]),
    });
    expect(m.warnings).toEqual([
      `Cross-account queue detected (queue account ${OTHER_ACCOUNT}, caller account ${ACCOUNT}).`,
      'Queue uses SSE-KMS. Fetch and send also require KMS permissions on the queue key.',
      'No queue resource policy is attached. IAM identity policies are the source of truth.',
      'ListUserPolicies failed',
    ]);
  });
});

describe('the redrive access assessment', () => {
  const dlq = queue('orders-dlq', { kms_master_key_id: 'dlq-key' });
  const target = queue('orders', { kms_master_key_id: 'orders-key' });
  const everything = allowWith({ Action: ['sqs:*', 'kms:*'], Resource: '*' });
  const redrive = (destination: RedriveDestination, ctx: IdentityPolicyContext | null = everything) =>
    buildRedriveAccessModel({ deadLetterQueue: dlq, destination, identityContext: ctx, identityError: null, caller: userCaller() });

  it('with known destinations assesses sending to each, keys included', () => {
    const m = redrive({ kind: 'resolved', records: [target] });
    expect(m.start.requirements.map((r) => [r.action, r.resource, r.resourceLabel])).toEqual([
      ['sqs:StartMessageMoveTask', arnOf('orders-dlq'), 'this queue'],
      ['sqs:ReceiveMessage', arnOf('orders-dlq'), 'this queue'],
      ['sqs:DeleteMessage', arnOf('orders-dlq'), 'this queue'],
      ['sqs:GetQueueAttributes', arnOf('orders-dlq'), 'this queue'],
      ['kms:Decrypt', 'dlq-key', 'KMS key dlq-key'],
      ['sqs:SendMessage', arnOf('orders'), 'destination queue orders'],
      ['kms:GenerateDataKey', 'orders-key', 'KMS key orders-key'],
      ['kms:Decrypt', 'orders-key', 'KMS key orders-key'],
    ]);
    expect([m.start, m.status, m.cancel].map((op) => [op.id, op.label, op.assessment])).toEqual([
      ['redrive_start', 'Start redrive', 'ready_policy'],
      ['redrive_status', 'View status', 'ready_policy'],
      ['redrive_cancel', 'Cancel redrive', 'ready_policy'],
    ]);
    expect(m.cancel.requirements.map((r) => r.action)).toEqual([
      'sqs:CancelMessageMoveTask',
      'sqs:ReceiveMessage',
      'sqs:DeleteMessage',
      'sqs:GetQueueAttributes',
      'kms:Decrypt',
    ]);
    expect(m.warnings).toEqual(['KMS key policies are not visible here; identity-policy results are not authoritative.']);
  });

  it('evaluates the destination against its own queue policy', () => {
    const guarded = queue('orders', {
      policy_json: queuePolicy([{ Effect: 'Deny', Principal: '*', Action: 'sqs:SendMessage', Resource: arnOf('orders') }]),
    });
    expect(redrive({ kind: 'resolved', records: [guarded] }).start.assessment).toBe('denied');
  });

  it.each([
    ['unresolved', { kind: 'unresolved', warning: 'Could not list the source queues.' }, 'Could not list the source queues.'],
    ['no records', { kind: 'resolved', records: [] }, 'A destination queue ARN is unavailable, so the access assessment is incomplete.'],
    [
      'a record without ARN',
      { kind: 'resolved', records: [queue('x', { queue_arn: null })] },
      'A destination queue ARN is unavailable, so the access assessment is incomplete.',
    ],
  ] satisfies [string, RedriveDestination, string][])('unknown destinations (%s) leave start choosing a destination', (_name, destination, warning) => {
    const m = redrive(destination);
    expect(m.start.assessment).toBe('needs_context');
    expect(m.status.assessment).toBe('ready_policy');
    expect(m.warnings[0]).toBe(warning);
  });

  it('uses no observations, and a missing allow is not hidden behind the destination', () => {
    const m = redrive({ kind: 'unresolved', warning: 'w' }, identityContext([]));
    expect(requirement(m.status, 'sqs:GetQueueAttributes').assessment).toBe('policy_shows_no_allow');
    expect(m.start.assessment).toBe('missing_allow');
  });
});

describe('status texts', () => {
  it('of operations', () => {
    expect(
      (['ready_policy', 'denied', 'missing_allow', 'unknown', 'needs_context', 'not_applicable'] as const).map(operationStatus),
    ).toEqual([
      { text: 'Policy looks ready', tone: 'success' },
      { text: 'Denied', tone: 'danger' },
      { text: 'No allow found', tone: 'warning' },
      { text: 'Unknown', tone: 'secondary' },
      { text: 'Choose destination', tone: 'secondary' },
      { text: 'Not a DLQ', tone: 'tertiary' },
    ]);
  });
  it('of requirements', () => {
    expect(
      (['observed_allowed', 'policy_appears_allowed', 'policy_explicitly_denies', 'policy_shows_no_allow', 'unknown'] as const).map(
        requirementStatus,
      ),
    ).toEqual([
      { text: 'Ready · verified', tone: 'success' },
      { text: 'Policy looks ready', tone: 'success' },
      { text: 'Denied by policy', tone: 'danger' },
      { text: 'No allow found', tone: 'warning' },
      { text: 'Unknown', tone: 'secondary' },
    ]);
  });
});

describe('missing statements', () => {
  it('a policy with each action once per resource, resources in the order met, actions sorted', () => {
    const m = model({ record: queue('orders', { kms_master_key_id: 'k1' }), isDeadLetterQueue: false });
    expect(missingStatementsText(m.operations)).toBe(
      JSON.stringify(
        {
          Version: '2012-10-17',
          Statement: [
            {
              Sid: 'OmbrelQueueAccess1',
              Effect: 'Allow',
              Action: ['sqs:ChangeMessageVisibility', 'sqs:DeleteMessage', 'sqs:ReceiveMessage', 'sqs:SendMessage'],
              Resource: arnOf('orders'),
            },
            { Sid: 'OmbrelQueueAccess2', Effect: 'Allow', Action: ['kms:Decrypt', 'kms:GenerateDataKey'], Resource: 'k1' },
          ],
        },
        null,
        2,
      ),
    );
  });

  it('with partial coverage a checklist, never a policy, each action and resource once', () => {
    const m = model({ identityContext: identityContext([], ['ListUserPolicies failed']) });
    const note = 'Your identity policies are not fully readable by this identity; confirm this permission with your administrator.';
    expect(missingStatementsText(m.operations)).toBe(
      ['sqs:ReceiveMessage', 'sqs:ChangeMessageVisibility', 'sqs:DeleteMessage', 'sqs:SendMessage']
        .map((action) => `${action} on this queue\n${note}`)
        .join('\n\n'),
    );
  });

  it('a conditional match gives its own note', () => {
    const ctx = allowWith({ Action: 'sqs:*', Condition: { Bool: {} } });
    expect(missingStatementsText([operation(model({ identityContext: ctx }), 'release')])).toBe(
      'sqs:ChangeMessageVisibility on this queue\nA conditional policy statement matched; whether it applies depends on request context Ombrel cannot evaluate.',
    );
  });

  it('nothing to copy when all is allowed or explicitly denied', () => {
    expect(missingStatementsText(model({ identityContext: allowWith({ Action: 'sqs:*' }) }).operations)).toBeNull();
    const denyAll = identityContext([policy('p', [{ Effect: 'Deny', Action: '*' }])]);
    expect(missingStatementsText(model({ identityContext: denyAll }).operations)).toBeNull();
  });
});

describe('diagnostics', () => {
  it('reports coverage, verdict, applicable operations and warnings, the details error first', () => {
    const m = model({ record: null, loadedAt: null, identityContext: null, identityError: 'x' });
    expect(diagnosticsText(m, 'Timed out loading queue details.')).toBe(
      [
        'Identity coverage: unreadable',
        'Browse: browse_unverified',
        'Blocked operations: 0',
        'Unchecked operations: 5',
        '',
        'Applicable operations:',
        '- Browse messages [unknown]: sqs:GetQueueAttributes, sqs:ReceiveMessage',
        '- Release / requeue visibility [unknown]: sqs:ChangeMessageVisibility',
        '- Publish staged deletes [unknown]: sqs:ChangeMessageVisibility, sqs:DeleteMessage',
        '- Send to this queue [unknown]: sqs:SendMessage',
        '- Retrieve offloaded S3 payloads [unknown]: s3:GetObject',
        '',
        'Warnings:',
        '- Timed out loading queue details.',
      ].join('\n'),
    );
  });

  it('says "none" without warnings and "no actions" for an operation without requirements', () => {
    const m: QueueAccessModel = {
      operations: [{ id: 'browse', label: 'Browse messages', assessment: 'unknown', requirements: [] }],
      verdict: { browse: 'browse_unverified', blockedCount: 0, uncheckedCount: 1 },
      identityCoverage: 'complete',
      warnings: [],
    };
    expect(diagnosticsText(m, null).split('\n').slice(-4)).toEqual([
      '- Browse messages [unknown]: no actions',
      '',
      'Warnings:',
      '- none',
    ]);
  });
});
