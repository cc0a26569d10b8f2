// The topology of one queue as plain data: the SNS topics that may publish to it, the queues that
// dead-letter into it, the queue it dead-letters to, and the diagram's nodes built from them. No
// rendering and no commands here; the dialog feeds in what it loaded.
import type { QueueRecord } from '../../bridge/records';
import { arnAccount } from '../../lib/arn';
import { asList, isJsonObject, safeJsonParse } from '../../lib/json';
import { queueFromUrl } from '../../lib/queueUrls';

const AWS_CONSOLE_ORIGIN = 'https://console.aws.amazon.com';

const SNS_SERVICE_PRINCIPAL = 'sns.amazonaws.com';
const SOURCE_ARN_CONDITION_KEY = 'aws:sourcearn';

/** An SNS topic that may publish to a queue. */
export interface Producer {
  arn: string;
  name: string;
}

/** A queue that dead-letters into the shown queue, with the topics that may publish to it. */
export interface Lane {
  sourceQueue: QueueRecord;
  producers: Producer[];
}

export interface DeadLetterTarget {
  arn: string | null;
  name: string;
  maxReceiveCount: string | null;
}

export type ChipTone = 'accent' | 'warning' | 'neutral';

export interface NodeChip {
  label: string;
  tone: ChipTone;
}

export interface TopologyNode {
  kind: 'queue' | 'sns';
  typeLabel: string;
  name: string;
  suffix: string | null;
  /** The full resource (ARN or URL), the node's hover title. */
  resource: string | null;
  center: boolean;
  chips: NodeChip[];
}

/** What the topology dialog has loaded for one queue. */
export interface TopologyData {
  details: QueueRecord | null;
  sourceUrls: string[];
  sourceDetails: Record<string, QueueRecord>;
}

export const EMPTY_TOPOLOGY_DATA: TopologyData = { details: null, sourceUrls: [], sourceDetails: {} };

const collator = new Intl.Collator();
const byName = <T extends { name: string }>(a: T, b: T) => collator.compare(a.name, b.name);

const lastField = (text: string, separator: string) => text.slice(text.lastIndexOf(separator) + 1);

const sameText = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

function isSnsStatement(statement: Record<string, unknown>): boolean {
  const principal = statement.Principal;
  if (!isJsonObject(principal)) return false;
  return asList(principal.Service).some((service) => typeof service === 'string' && sameText(service, SNS_SERVICE_PRINCIPAL));
}

function sourceArns(statement: Record<string, unknown>): string[] {
  const condition = statement.Condition;
  if (!isJsonObject(condition)) return [];
  const arns: string[] = [];
  for (const block of Object.values(condition)) {
    if (!isJsonObject(block)) continue;
    for (const [key, values] of Object.entries(block)) {
      if (!sameText(key, SOURCE_ARN_CONDITION_KEY)) continue;
      for (const value of asList(values)) if (typeof value === 'string' && value !== '') arns.push(value);
    }
  }
  return arns;
}

/** One producer per ARN, sorted by name in the locale's collation order. */
function uniqueProducers(producers: Iterable<Producer>): Producer[] {
  const byArn = new Map<string, Producer>();
  for (const producer of producers) if (!byArn.has(producer.arn)) byArn.set(producer.arn, producer);
  return [...byArn.values()].sort(byName);
}

/** The SNS topics that a queue's resource policy lets publish to it. */
export function producersFromPolicy(policyJson: string | null | undefined): Producer[] {
  const policy = safeJsonParse(policyJson);
  if (!isJsonObject(policy)) return [];
  const producers: Producer[] = [];
  for (const statement of asList(policy.Statement)) {
    if (!isJsonObject(statement) || !isSnsStatement(statement)) continue;
    for (const arn of sourceArns(statement)) producers.push({ arn, name: lastField(arn, ':') });
  }
  return uniqueProducers(producers);
}

/** One lane per source, sorted by the source's name. */
function buildLanes(data: TopologyData, availableQueues: readonly QueueRecord[], region: string): Lane[] {
  return data.sourceUrls
    .map((url) => {
      const live = data.sourceDetails[url];
      const sourceQueue = live ?? availableQueues.find((queue) => queue.url === url) ?? queueFromUrl(url, region);
      return { sourceQueue, producers: producersFromPolicy(live?.policy_json) };
    })
    .sort((a, b) => collator.compare(a.sourceQueue.name, b.sourceQueue.name));
}

/**
 * The queue's dead-letter queue: from its live redrive policy when there is one, else by the name
 * its summary gives. `maxReceiveCount` is kept only when the policy holds it as text.
 */
export function deadLetterTarget(shown: QueueRecord, details: QueueRecord | null): DeadLetterTarget | null {
  const policy = safeJsonParse(details?.redrive_policy_json);
  const arnValue = isJsonObject(policy) ? policy.deadLetterTargetArn : undefined;
  const countValue = isJsonObject(policy) ? policy.maxReceiveCount : undefined;
  const arn = typeof arnValue === 'string' && arnValue !== '' ? arnValue : null;
  const name = (arn !== null ? lastField(arn, ':') : '') || shown.dead_letter_queue || '';
  if (name === '') return null;
  return { arn, name, maxReceiveCount: typeof countValue === 'string' ? countValue : null };
}

/** "{account} / {region}" when the ARN names an account, else the region alone. */
export function nodeSuffix(arn: string | null | undefined, region: string): string {
  const account = arnAccount(arn);
  return account === null ? region : `${account} / ${region}`;
}

/** The AWS console's SQS page of the queue. */
export function consoleUrl(region: string, queueUrl: string): string {
  return `${AWS_CONSOLE_ORIGIN}/sqs/v3/home?region=${encodeURIComponent(region)}#/queues/${encodeURIComponent(queueUrl)}`;
}

const typeChip = (queue: QueueRecord): NodeChip => ({
  label: queue.queue_type,
  tone: queue.queue_type === 'FIFO' ? 'accent' : 'neutral',
});

const arnOrUrl = (queue: QueueRecord) => queue.queue_arn || queue.url;

/** Everything the diagram draws for one queue. */
export interface Topology {
  shown: QueueRecord;
  producers: Producer[];
  lanes: Lane[];
  target: DeadLetterTarget | null;
  producerNodes: TopologyNode[];
  centerNode: TopologyNode;
  targetNode: TopologyNode | null;
  sourceNodes: TopologyNode[];
  redriveNodes: TopologyNode[];
  /** No producers, no lanes and no dead-letter target. */
  isEmpty: boolean;
}

export function buildTopology(queue: QueueRecord, data: TopologyData, availableQueues: readonly QueueRecord[]): Topology {
  const shown = data.details ?? queue;
  const region = shown.region;
  const lanes = buildLanes(data, availableQueues, region);
  const producers = uniqueProducers([
    ...producersFromPolicy(data.details?.policy_json),
    ...lanes.flatMap((lane) => lane.producers),
  ]);
  const target = deadLetterTarget(shown, data.details);

  const laneNode = (lane: Lane, typeLabel: string): TopologyNode => ({
    kind: 'queue',
    typeLabel,
    name: lane.sourceQueue.name,
    suffix: nodeSuffix(lane.sourceQueue.queue_arn, lane.sourceQueue.region || region),
    resource: arnOrUrl(lane.sourceQueue),
    center: false,
    chips: [typeChip(lane.sourceQueue)],
  });

  return {
    shown,
    producers,
    lanes,
    target,
    producerNodes: producers.map((producer) => ({
      kind: 'sns',
      typeLabel: 'SNS topic',
      name: producer.name,
      suffix: nodeSuffix(producer.arn, region),
      resource: producer.arn,
      center: false,
      chips: [],
    })),
    centerNode: {
      kind: 'queue',
      typeLabel: 'SQS queue',
      name: shown.name,
      suffix: nodeSuffix(shown.queue_arn, region),
      resource: arnOrUrl(shown),
      center: true,
      chips: lanes.length > 0 ? [typeChip(shown), { label: 'DLQ target', tone: 'warning' }] : [typeChip(shown)],
    },
    targetNode:
      target === null
        ? null
        : {
            kind: 'queue',
            typeLabel: 'SQS DLQ',
            name: target.name,
            suffix: nodeSuffix(target.arn, region),
            resource: target.arn,
            center: false,
            chips: target.maxReceiveCount === null ? [] : [{ label: `Max receives ${target.maxReceiveCount}`, tone: 'neutral' }],
          },
    sourceNodes: lanes.map((lane) => laneNode(lane, 'SQS source')),
    redriveNodes: lanes.map((lane) => laneNode(lane, 'SQS redrive target')),
    isEmpty: producers.length === 0 && lanes.length === 0 && target === null,
  };
}
