// The queue access evaluator: pure functions from records to models (no bridge calls).
//
// It understands only Effect, Action, NotAction, Resource, NotResource, Principal, Condition (its
// presence) and Sid. The matching is deliberately narrower than IAM's own: "*" is the only
// wildcard, resource patterns compare with regard to case, and conditions are never evaluated.
import type { CallerIdentity, IdentityPolicyContext, QueueRecord } from '../../bridge/records';
import { arnAccount } from '../../lib/arn';
import { asList, isJsonObject, safeJsonParse } from '../../lib/json';
import type {
  AccessOperation,
  AccessVerdict,
  AssessedRequirement,
  IdentityCoverage,
  OperationAssessment,
  OperationId,
  PolicyAssessment,
  QueueAccessInput,
  QueueAccessModel,
  RedriveAccessInput,
  RedriveAccessModel,
  Requirement,
  RequirementAssessment,
} from './model';

const MAX_DETAILS = 6;

// --- Policy documents ---------------------------------------------------------------------------

type Statement = Record<string, unknown>;

/** The non-empty strings of a value that may be one string or a list of them. */
function stringList(value: unknown): string[] {
  return asList(value).filter((item): item is string => typeof item === 'string' && item.length > 0);
}

function statementsOf(doc: unknown): Statement[] {
  return isJsonObject(doc) ? asList(doc.Statement).filter(isJsonObject) : [];
}

function sidOf(statement: Statement): string | null {
  return typeof statement.Sid === 'string' && statement.Sid.length > 0 ? statement.Sid : null;
}

/** "*" alone matches anything; otherwise "*" matches any run of characters and every other character itself. */
function patternMatches(pattern: string, text: string, ignoreCase: boolean): boolean {
  if (pattern === '*') return true;
  const p = ignoreCase ? pattern.toLowerCase() : pattern;
  const t = ignoreCase ? text.toLowerCase() : text;
  const pieces = p.split('*');
  if (pieces.length === 1) return p === t;
  const first = pieces[0]!;
  const last = pieces[pieces.length - 1]!;
  if (!t.startsWith(first) || t.length < first.length + last.length || !t.endsWith(last)) return false;
  let position = first.length;
  const end = t.length - last.length;
  for (const middle of pieces.slice(1, -1)) {
    const found = t.indexOf(middle, position);
    if (found < 0 || found + middle.length > end) return false;
    position = found + middle.length;
  }
  return true;
}

function actionApplies(statement: Statement, action: string): boolean {
  if (statement.Action !== undefined && statement.Action !== null) {
    return stringList(statement.Action).some((pattern) => patternMatches(pattern, action, true));
  }
  if (statement.NotAction !== undefined && statement.NotAction !== null) {
    return !stringList(statement.NotAction).some((pattern) => patternMatches(pattern, action, true));
  }
  return false;
}

function resourceApplies(statement: Statement, resource: string): boolean {
  if (resource.length === 0) return false;
  if (statement.Resource !== undefined && statement.Resource !== null) {
    return stringList(statement.Resource).some((pattern) => patternMatches(pattern, resource, false));
  }
  if (statement.NotResource !== undefined && statement.NotResource !== null) {
    return !stringList(statement.NotResource).some((pattern) => patternMatches(pattern, resource, false));
  }
  return true;
}

const ASSUMED_ROLE = /^arn:aws:sts::(\d{12}):assumed-role\/(.+)$/;

/** The caller's ARN and, for an assumed-role session, the role's own ARN. */
function callerPrincipals(caller: CallerIdentity | null): string[] {
  if (caller === null || caller.arn.length === 0) return [];
  const principals = [caller.arn];
  const session = ASSUMED_ROLE.exec(caller.arn);
  if (session) {
    const rest = session[2]!;
    const slash = rest.lastIndexOf('/');
    if (slash > 0) principals.push(`arn:aws:iam::${session[1]}:role/${rest.slice(0, slash)}`);
  }
  return principals;
}

function callerAccount(caller: CallerIdentity | null): string | null {
  const account = caller?.account_id.trim() ?? '';
  return account.length > 0 ? account : null;
}

function principalApplies(statement: Statement, caller: CallerIdentity | null): boolean {
  const principal = statement.Principal;
  let values: unknown[];
  if (typeof principal === 'string') values = [principal];
  else if (Array.isArray(principal)) values = principal;
  else if (isJsonObject(principal) && (typeof principal.AWS === 'string' || Array.isArray(principal.AWS))) {
    values = Array.isArray(principal.AWS) ? principal.AWS : [principal.AWS];
  } else return false;
  const account = callerAccount(caller);
  const accepted = new Set(['*', ...callerPrincipals(caller)]);
  if (account !== null) {
    accepted.add(account);
    accepted.add(`arn:aws:iam::${account}:root`);
  }
  return values.some((value) => typeof value === 'string' && accepted.has(value));
}

function effectOf(statement: Statement): 'allow' | 'deny' | null {
  if (typeof statement.Effect !== 'string') return null;
  const effect = statement.Effect.toLowerCase();
  return effect === 'allow' || effect === 'deny' ? effect : null;
}

function isConditional(statement: Statement): boolean {
  return statement.Condition !== undefined && statement.Condition !== null;
}

// --- Statement matches ----------------------------------------------------------------------------

interface StatementMatches {
  allows: string[];
  denies: string[];
  conditionalAllows: string[];
  conditionalDenies: string[];
  notes: string[];
}

const emptyMatches = (): StatementMatches => ({ allows: [], denies: [], conditionalAllows: [], conditionalDenies: [], notes: [] });

const matchedAny = (matches: StatementMatches) =>
  matches.allows.length + matches.denies.length + matches.conditionalAllows.length + matches.conditionalDenies.length > 0;

function record(matches: StatementMatches, statement: Statement, effect: 'allow' | 'deny', label: string) {
  const conditional = isConditional(statement);
  if (effect === 'deny') {
    if (conditional) matches.conditionalDenies.push(`${label} deny is conditional.`);
    else matches.denies.push(`${label} explicitly denies this action.`);
  } else if (conditional) matches.conditionalAllows.push(`${label} allows this action conditionally.`);
  else matches.allows.push(`${label} allows this action.`);
}

function queuePolicyMatches(
  policyJson: string | null | undefined,
  queueArn: string | null | undefined,
  action: string,
  caller: CallerIdentity | null,
): StatementMatches {
  const matches = emptyMatches();
  if (!queueArn) {
    matches.notes.push('Queue ARN is unavailable, so queue-policy scope cannot be evaluated.');
    return matches;
  }
  const doc = safeJsonParse(policyJson);
  if (doc === undefined) {
    matches.notes.push('No queue resource policy is attached.');
    return matches;
  }
  const statements = statementsOf(doc);
  if (statements.length === 0) {
    matches.notes.push('Queue policy is present but has no statements.');
    return matches;
  }
  let actionReached = false;
  let resourceReached = false;
  for (const statement of statements) {
    const effect = effectOf(statement);
    if (effect === null || !actionApplies(statement, action)) continue;
    actionReached = true;
    if (!resourceApplies(statement, queueArn)) continue;
    resourceReached = true;
    if (!principalApplies(statement, caller)) continue;
    const sid = sidOf(statement);
    record(matches, statement, effect, sid === null ? 'Queue policy (unnamed statement)' : `Queue policy (Sid "${sid}")`);
  }
  if (!matchedAny(matches)) {
    matches.notes.push(
      !actionReached
        ? 'Queue policy does not mention this action.'
        : !resourceReached
          ? 'Queue policy action matched, but resource scope did not match this queue.'
          : 'Queue policy mentions this action, but not for the current principal.',
    );
  }
  return matches;
}

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

function identityPolicyMatches(context: IdentityPolicyContext | null, resource: string, action: string): StatementMatches {
  const matches = emptyMatches();
  const policies = context?.policies ?? [];
  if (policies.length === 0) {
    matches.notes.push('No identity policies were returned for the current principal.');
    return matches;
  }
  if (resource.length === 0) {
    matches.notes.push('Queue ARN is unavailable, so identity policy resource scope cannot be evaluated.');
    return matches;
  }
  for (const policy of policies) {
    if (!policy.document_json) continue;
    const doc = safeJsonParse(policy.document_json);
    if (doc === undefined) {
      matches.notes.push(`Unable to parse identity policy "${policy.name}".`);
      continue;
    }
    const source = `${capitalised(policy.policy_type)} ${capitalised(policy.source)} policy "${policy.name}"`;
    for (const statement of statementsOf(doc)) {
      const effect = effectOf(statement);
      if (effect === null || !actionApplies(statement, action) || !resourceApplies(statement, resource)) continue;
      const sid = sidOf(statement);
      record(matches, statement, effect, sid === null ? source : `${source}, Sid "${sid}"`);
    }
  }
  if (!matchedAny(matches) && matches.notes.length === 0) {
    matches.notes.push('No identity policy statement matched this action for this queue.');
  }
  return matches;
}

// --- Evaluations -----------------------------------------------------------------------------------

const assessment = (kind: PolicyAssessment['assessment'], details: string[], extra: Partial<PolicyAssessment> = {}): PolicyAssessment => ({
  assessment: kind,
  ...extra,
  details: details.slice(0, MAX_DETAILS),
});

/** The queue's KMS key: its key id unless SQS-managed encryption is on. */
function queueKmsKey(queue: QueueRecord): string | null {
  if (queue.sqs_managed_sse_enabled === true) return null;
  return queue.kms_master_key_id ? queue.kms_master_key_id : null;
}

interface EvaluationContext {
  caller: CallerIdentity | null;
  identityContext: IdentityPolicyContext | null;
  coverage: IdentityCoverage;
}

/** The final steps shared by same-account queues and KMS keys: allow, conditional allow, no allow. */
function withoutCrossAccount(joined: StatementMatches, coverage: IdentityCoverage): PolicyAssessment {
  if (joined.allows.length > 0) return assessment('policy_appears_allowed', joined.allows);
  if (joined.conditionalAllows.length > 0) return assessment('unknown', joined.conditionalAllows, { unknownReason: 'conditional' });
  if (coverage === 'complete') return assessment('policy_shows_no_allow', joined.notes);
  return assessment('unknown', joined.notes, { unknownReason: 'context_unreadable' });
}

function denyFirst(joined: StatementMatches): PolicyAssessment | null {
  if (joined.denies.length > 0) return assessment('policy_explicitly_denies', joined.denies, { denyKind: 'explicit_statement' });
  if (joined.conditionalDenies.length > 0) return assessment('unknown', joined.conditionalDenies, { unknownReason: 'conditional' });
  return null;
}

function join(first: StatementMatches, second: StatementMatches): StatementMatches {
  return {
    allows: [...first.allows, ...second.allows],
    denies: [...first.denies, ...second.denies],
    conditionalAllows: [...first.conditionalAllows, ...second.conditionalAllows],
    conditionalDenies: [...first.conditionalDenies, ...second.conditionalDenies],
    notes: [...first.notes, ...second.notes],
  };
}

function evaluateQueue(action: string, queue: QueueRecord, context: EvaluationContext): PolicyAssessment {
  const arn = queue.queue_arn ?? '';
  const fromQueue = queuePolicyMatches(queue.policy_json, arn, action, context.caller);
  const fromIdentity = identityPolicyMatches(context.identityContext, arn, action);
  const joined = join(fromQueue, fromIdentity);
  const denied = denyFirst(joined);
  if (denied) return denied;
  const ownerAccount = arnAccount(arn);
  const ownAccount = callerAccount(context.caller);
  if (ownerAccount !== null && ownAccount !== null && ownerAccount !== ownAccount) {
    if (fromQueue.allows.length > 0 && fromIdentity.allows.length > 0) return assessment('policy_appears_allowed', joined.allows);
    if (joined.conditionalAllows.length > 0) return assessment('unknown', joined.conditionalAllows, { unknownReason: 'conditional' });
    if (fromQueue.allows.length > 0) {
      if (context.coverage === 'complete') return assessment('unknown', joined.notes, { unknownReason: 'no_visible_allow' });
      return assessment(
        'unknown',
        [
          'Cross-account queue policy allows this caller, but identity policies are not readable to confirm the identity-side grant.',
          ...joined.notes,
        ],
        { unknownReason: 'context_unreadable' },
      );
    }
    return assessment(
      'policy_explicitly_denies',
      ['Cross-account access requires a visible queue-policy allow for the caller; none matched.', ...joined.notes],
      { denyKind: 'cross_account_missing_allow' },
    );
  }
  return withoutCrossAccount(joined, context.coverage);
}

function evaluateKms(action: string, keyId: string, context: EvaluationContext): PolicyAssessment {
  const matches = identityPolicyMatches(context.identityContext, keyId, action);
  return denyFirst(matches) ?? withoutCrossAccount(matches, context.coverage);
}

// --- Requirements and operations --------------------------------------------------------------------

interface Observation {
  action: string;
  resource: string;
  detail: string;
  at: number;
}

interface AssessmentScope extends EvaluationContext {
  /** Queues whose records are known, by ARN. */
  queuesByArn: Map<string, QueueRecord>;
  observations: Observation[];
}

const NOT_EVALUATED_DETAIL = 'No policy or runtime evidence is available for this resource.';

function assessRequirement(requirement: Requirement, scope: AssessmentScope): AssessedRequirement {
  const observation = scope.observations.find(
    (seen) => seen.action === requirement.action && seen.resource === requirement.resource,
  );
  if (observation) {
    return { ...requirement, assessment: 'observed_allowed', details: [observation.detail], observedAt: observation.at };
  }
  let policy: PolicyAssessment | null = null;
  const queue = requirement.resourceKind === 'queue' && requirement.resource.length > 0 ? scope.queuesByArn.get(requirement.resource) : undefined;
  if (queue) policy = evaluateQueue(requirement.action, queue, scope);
  else if (requirement.resourceKind === 'kms' && requirement.resource.length > 0) policy = evaluateKms(requirement.action, requirement.resource, scope);
  if (policy === null) {
    return { ...requirement, assessment: 'unknown', unknownReason: 'not_evaluated', details: [NOT_EVALUATED_DETAIL] };
  }
  return {
    ...requirement,
    assessment: policy.assessment,
    ...(policy.denyKind !== undefined ? { denyKind: policy.denyKind } : {}),
    ...(policy.unknownReason !== undefined ? { unknownReason: policy.unknownReason } : {}),
    details: policy.details,
  };
}

const THIS_QUEUE = 'this queue';

const queueNeed = (action: string, arn: string, label = THIS_QUEUE): Requirement => ({
  action,
  resource: arn,
  resourceLabel: label,
  resourceKind: 'queue',
});

const kmsNeeds = (actions: string[], keyId: string | null): Requirement[] =>
  keyId === null ? [] : actions.map((action) => ({ action, resource: keyId, resourceLabel: `KMS key ${keyId}`, resourceKind: 'kms' }));

function redriveStartNeeds(source: QueueRecord | null, destinations: QueueRecord[]): Requirement[] {
  const arn = source?.queue_arn ?? '';
  const key = source === null ? null : queueKmsKey(source);
  return [
    ...['sqs:StartMessageMoveTask', 'sqs:ReceiveMessage', 'sqs:DeleteMessage', 'sqs:GetQueueAttributes'].map((action) => queueNeed(action, arn)),
    ...kmsNeeds(['kms:Decrypt'], key),
    ...destinations.flatMap((destination) => [
      queueNeed('sqs:SendMessage', destination.queue_arn ?? '', `destination queue ${destination.name}`),
      ...kmsNeeds(['kms:GenerateDataKey', 'kms:Decrypt'], queueKmsKey(destination)),
    ]),
  ];
}

function assessOperation(
  id: OperationId,
  label: string,
  needs: Requirement[],
  scope: AssessmentScope,
  options: { isDeadLetterQueue: boolean; destinationsKnown: boolean },
): AccessOperation {
  const requirements = needs.map((need) => assessRequirement(need, scope));
  let result: OperationAssessment;
  if (id === 'redrive' && !options.isDeadLetterQueue) result = 'not_applicable';
  else if (requirements.some((r) => r.assessment === 'policy_explicitly_denies')) result = 'denied';
  else if (requirements.some((r) => r.assessment === 'policy_shows_no_allow')) result = 'missing_allow';
  else if (
    requirements.length > 0 &&
    requirements.every((r) => r.assessment === 'observed_allowed' || r.assessment === 'policy_appears_allowed')
  ) {
    result = 'ready_policy';
  } else result = 'unknown';
  if (
    (id === 'redrive' || id === 'redrive_start') &&
    !options.destinationsKnown &&
    result !== 'denied' &&
    result !== 'missing_allow' &&
    result !== 'not_applicable'
  ) {
    result = 'needs_context';
  }
  return { id, label, assessment: result, requirements };
}

/** "unreadable" after a failed load, "absent" without a context, "partial" with warnings or missing documents. */
export function identityCoverage(context: IdentityPolicyContext | null, error: string | null): IdentityCoverage {
  if (error !== null) return 'unreadable';
  if (context === null) return 'absent';
  if (context.warnings.length > 0 || context.policies.some((policy) => !policy.document_json)) return 'partial';
  return 'complete';
}

const unique = (texts: string[]) => [...new Set(texts)];

export function buildQueueAccessModel(input: QueueAccessInput): QueueAccessModel {
  const { record: queue, loadedAt, identityContext, identityError, caller, isDeadLetterQueue } = input;
  const coverage = identityCoverage(identityContext, identityError);
  const arn = queue?.queue_arn ?? '';
  const key = queue === null ? null : queueKmsKey(queue);
  const scope: AssessmentScope = {
    caller,
    identityContext,
    coverage,
    queuesByArn: new Map(queue !== null && arn.length > 0 ? [[arn, queue]] : []),
    observations:
      queue !== null && loadedAt !== null && arn.length > 0
        ? [{ action: 'sqs:GetQueueAttributes', resource: arn, detail: 'Verified by loading queue attributes.', at: loadedAt }]
        : [],
  };
  const options = { isDeadLetterQueue, destinationsKnown: false };
  const operation = (id: OperationId, label: string, needs: Requirement[]) => assessOperation(id, label, needs, scope, options);
  const operations = [
    operation('browse', 'Browse messages', [
      queueNeed('sqs:GetQueueAttributes', arn),
      queueNeed('sqs:ReceiveMessage', arn),
      ...kmsNeeds(['kms:Decrypt'], key),
    ]),
    operation('release', 'Release / requeue visibility', [queueNeed('sqs:ChangeMessageVisibility', arn)]),
    operation('publish_deletes', 'Publish staged deletes', [
      queueNeed('sqs:ChangeMessageVisibility', arn),
      queueNeed('sqs:DeleteMessage', arn),
    ]),
    operation('send_to_queue', 'Send to this queue', [
      queueNeed('sqs:SendMessage', arn),
      ...kmsNeeds(['kms:GenerateDataKey', 'kms:Decrypt'], key),
    ]),
    operation('redrive', 'Queue redrive', redriveStartNeeds(queue, [])),
    operation('retrieve_s3_payloads', 'Retrieve offloaded S3 payloads', [
      {
        action: 's3:GetObject',
        resource: 'payload-bucket',
        resourceLabel: 'payload bucket (known from message pointers)',
        resourceKind: 'external',
      },
    ]),
  ];

  const warnings: string[] = [];
  const ownerAccount = arnAccount(arn);
  const ownAccount = callerAccount(caller);
  if (queue !== null && ownerAccount !== null && ownAccount !== null && ownerAccount !== ownAccount) {
    warnings.push(`Cross-account queue detected (queue account ${ownerAccount}, caller account ${ownAccount}).`);
  }
  if (key !== null) warnings.push('Queue uses SSE-KMS. Fetch and send also require KMS permissions on the queue key.');
  if (queue !== null && !queue.policy_json) {
    warnings.push('No queue resource policy is attached. IAM identity policies are the source of truth.');
  }
  warnings.push(...(identityContext?.warnings ?? []));

  return { operations, verdict: verdictOf(operations), identityCoverage: coverage, warnings: unique(warnings) };
}

function verdictOf(operations: AccessOperation[]): AccessVerdict {
  const browse = operations.find((operation) => operation.id === 'browse')?.assessment;
  return {
    browse: browse === 'ready_policy' ? 'browse_appears_allowed' : browse === 'denied' ? 'browse_denied' : 'browse_unverified',
    blockedCount: operations.filter((o) => o.assessment === 'denied' || o.assessment === 'missing_allow').length,
    uncheckedCount: operations.filter((o) => o.assessment === 'unknown' || o.assessment === 'needs_context').length,
  };
}

export function buildRedriveAccessModel(input: RedriveAccessInput): RedriveAccessModel {
  const { deadLetterQueue, destination, identityContext, identityError, caller } = input;
  const coverage = identityCoverage(identityContext, identityError);
  const destinations = destination.kind === 'resolved' ? destination.records : [];
  const destinationsKnown = destinations.length > 0 && destinations.every((queue) => !!queue.queue_arn);
  const queuesByArn = new Map<string, QueueRecord>();
  for (const queue of [deadLetterQueue, ...destinations]) {
    if (queue.queue_arn) queuesByArn.set(queue.queue_arn, queue);
  }
  const scope: AssessmentScope = { caller, identityContext, coverage, queuesByArn, observations: [] };
  const options = { isDeadLetterQueue: true, destinationsKnown };
  const arn = deadLetterQueue.queue_arn ?? '';
  const key = queueKmsKey(deadLetterQueue);

  const warnings: string[] = [];
  if (!destinationsKnown) {
    warnings.push(
      destination.kind === 'unresolved'
        ? destination.warning
        : 'A destination queue ARN is unavailable, so the access assessment is incomplete.',
    );
  }
  if ([deadLetterQueue, ...destinations].some((queue) => queueKmsKey(queue) !== null)) {
    warnings.push('KMS key policies are not visible here; identity-policy results are not authoritative.');
  }

  return {
    start: assessOperation('redrive_start', 'Start redrive', redriveStartNeeds(deadLetterQueue, destinations), scope, options),
    status: assessOperation(
      'redrive_status',
      'View status',
      [queueNeed('sqs:ListMessageMoveTasks', arn), queueNeed('sqs:GetQueueAttributes', arn)],
      scope,
      options,
    ),
    cancel: assessOperation(
      'redrive_cancel',
      'Cancel redrive',
      [
        ...['sqs:CancelMessageMoveTask', 'sqs:ReceiveMessage', 'sqs:DeleteMessage', 'sqs:GetQueueAttributes'].map((action) =>
          queueNeed(action, arn),
        ),
        ...kmsNeeds(['kms:Decrypt'], key),
      ],
      scope,
      options,
    ),
    warnings: unique(warnings),
  };
}

// --- Display texts -----------------------------------------------------------------------------------

export type StatusTone = 'success' | 'danger' | 'warning' | 'secondary' | 'tertiary';

/** The text colour of each tone. */
export const STATUS_TONE_CLASS: Record<StatusTone, string> = {
  success: 'text-accent-success',
  danger: 'text-accent-danger',
  warning: 'text-accent-warning',
  secondary: 'text-secondary',
  tertiary: 'text-tertiary',
};

const OPERATION_STATUS: Record<OperationAssessment, { text: string; tone: StatusTone }> = {
  ready_policy: { text: 'Policy looks ready', tone: 'success' },
  denied: { text: 'Denied', tone: 'danger' },
  missing_allow: { text: 'No allow found', tone: 'warning' },
  unknown: { text: 'Unknown', tone: 'secondary' },
  needs_context: { text: 'Choose destination', tone: 'secondary' },
  not_applicable: { text: 'Not a DLQ', tone: 'tertiary' },
};

const REQUIREMENT_STATUS: Record<RequirementAssessment, { text: string; tone: StatusTone }> = {
  observed_allowed: { text: 'Ready · verified', tone: 'success' },
  policy_appears_allowed: { text: 'Policy looks ready', tone: 'success' },
  policy_explicitly_denies: { text: 'Denied by policy', tone: 'danger' },
  policy_shows_no_allow: { text: 'No allow found', tone: 'warning' },
  unknown: { text: 'Unknown', tone: 'secondary' },
};

export function operationStatus(assessment: OperationAssessment): { text: string; tone: StatusTone } {
  return OPERATION_STATUS[assessment];
}

export function requirementStatus(assessment: RequirementAssessment): { text: string; tone: StatusTone } {
  return REQUIREMENT_STATUS[assessment];
}

// --- Copy texts ----------------------------------------------------------------------------------------

const CROSS_ACCOUNT_NOTE =
  "Cross-account access requires an Allow for your principal in the queue's resource policy — ask the queue-owning account's administrator.";
const CONDITIONAL_NOTE =
  'A conditional policy statement matched; whether it applies depends on request context Ombrel cannot evaluate.';
const UNREADABLE_NOTE =
  'Your identity policies are not fully readable by this identity; confirm this permission with your administrator.';

/** What a requirement asks of the user: an allow statement, a checklist note, or nothing. */
function bucketOf(requirement: AssessedRequirement): { kind: 'allow' } | { kind: 'checklist'; note: string } | null {
  switch (requirement.assessment) {
    case 'policy_shows_no_allow':
      return { kind: 'allow' };
    case 'policy_explicitly_denies':
      return requirement.denyKind === 'cross_account_missing_allow' ? { kind: 'checklist', note: CROSS_ACCOUNT_NOTE } : null;
    case 'unknown':
      if (requirement.unknownReason === 'conditional') return { kind: 'checklist', note: CONDITIONAL_NOTE };
      if (requirement.unknownReason === 'no_visible_allow' || requirement.unknownReason === 'context_unreadable') {
        return { kind: 'checklist', note: UNREADABLE_NOTE };
      }
      return null;
    default:
      return null;
  }
}

/** A policy with the missing allow statements, else a checklist, else null when nothing is missing. */
export function missingStatementsText(operations: AccessOperation[]): string | null {
  const seen = new Set<string>();
  const allowActions = new Map<string, Set<string>>();
  const checklist: string[] = [];
  for (const operation of operations) {
    if (operation.assessment === 'not_applicable') continue;
    for (const requirement of operation.requirements) {
      const key = JSON.stringify([requirement.resource, requirement.action]);
      if (seen.has(key)) continue;
      seen.add(key);
      const bucket = bucketOf(requirement);
      if (bucket === null) continue;
      if (bucket.kind === 'allow') {
        const actions = allowActions.get(requirement.resource) ?? new Set<string>();
        actions.add(requirement.action);
        allowActions.set(requirement.resource, actions);
      } else {
        checklist.push(`${requirement.action} on ${requirement.resourceLabel}\n${bucket.note}`);
      }
    }
  }
  if (allowActions.size > 0) {
    const statements = [...allowActions].map(([resource, actions], index) => ({
      Sid: `OmbrelQueueAccess${index + 1}`,
      Effect: 'Allow',
      Action: [...actions].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)),
      Resource: resource,
    }));
    return JSON.stringify({ Version: '2012-10-17', Statement: statements }, null, 2);
  }
  if (checklist.length > 0) return checklist.join('\n\n');
  return null;
}

/** The plain-text report of an access model, with the queue-details error first among the warnings. */
export function diagnosticsText(model: QueueAccessModel, detailsError: string | null): string {
  const lines = [
    `Identity coverage: ${model.identityCoverage}`,
    `Browse: ${model.verdict.browse}`,
    `Blocked operations: ${model.verdict.blockedCount}`,
    `Unchecked operations: ${model.verdict.uncheckedCount}`,
    '',
    'Applicable operations:',
  ];
  for (const operation of model.operations) {
    if (operation.assessment === 'not_applicable') continue;
    const actions = unique(operation.requirements.map((requirement) => requirement.action));
    lines.push(`- ${operation.label} [${operation.assessment}]: ${actions.length > 0 ? actions.join(', ') : 'no actions'}`);
  }
  const warnings = [...(detailsError ? [detailsError] : []), ...model.warnings];
  lines.push('', 'Warnings:', ...(warnings.length > 0 ? warnings.map((warning) => `- ${warning}`) : ['- none']));
  return lines.join('\n');
}
