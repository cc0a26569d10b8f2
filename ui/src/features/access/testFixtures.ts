// Records for the access tests: a queue in account 111111111111, callers and identity policies.
import type { CallerIdentity, IdentityPolicy, IdentityPolicyContext, QueueRecord } from '../../bridge/records';

export const ACCOUNT = '111111111111';
export const OTHER_ACCOUNT = '222222222222';

export const arnOf = (name: string, account = ACCOUNT) => `arn:aws:sqs:us-east-1:${account}:${name}`;

export function queue(name: string, overrides: Partial<QueueRecord> = {}): QueueRecord {
  const account = overrides.queue_arn === undefined ? ACCOUNT : undefined;
  return {
    id: `id-${name}`,
    name,
    url: `https://sqs.us-east-1.amazonaws.com/${ACCOUNT}/${name}`,
    region: 'us-east-1',
    queue_type: 'Standard',
    approximate_message_count: 0,
    visibility_timeout: 30,
    message_retention_period: 345600,
    dead_letter_queue: null,
    queue_arn: account === undefined ? null : arnOf(name, account),
    policy_json: null,
    ...overrides,
  };
}

export const userCaller = (account = ACCOUNT): CallerIdentity => ({
  account_id: account,
  arn: `arn:aws:iam::${account}:user/alice`,
  user_id: 'AIDAEXAMPLE',
});

export const roleCaller = (account = ACCOUNT): CallerIdentity => ({
  account_id: account,
  arn: `arn:aws:sts::${account}:assumed-role/team/ops-role/session-7`,
  user_id: 'AROAEXAMPLE:session-7',
});

export function policy(name: string, statements: unknown[], overrides: Partial<IdentityPolicy> = {}): IdentityPolicy {
  return {
    name,
    policy_type: 'inline',
    source: 'user',
    policy_arn: null,
    document_json: JSON.stringify({ Version: '2012-10-17', Statement: statements }),
    ...overrides,
  };
}

export function identityContext(policies: IdentityPolicy[], warnings: string[] = []): IdentityPolicyContext {
  return {
    identity_arn: `arn:aws:iam::${ACCOUNT}:user/alice`,
    account_id: ACCOUNT,
    principal_type: 'user',
    principal_name: 'alice',
    policies,
    warnings,
  };
}

export const queuePolicy = (statements: unknown[]) => JSON.stringify({ Version: '2012-10-17', Statement: statements });

/** The SQS actions every queue operation but redrive needs. */
export const EVERYDAY_ACTIONS = [
  'sqs:GetQueueAttributes',
  'sqs:ReceiveMessage',
  'sqs:ChangeMessageVisibility',
  'sqs:DeleteMessage',
  'sqs:SendMessage',
];
