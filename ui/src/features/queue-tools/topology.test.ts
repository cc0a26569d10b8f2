import { describe, expect, it } from 'vitest';
import type { QueueRecord } from '../../bridge/records';
import { ACCOUNT, queueRecord, queueUrl } from '../../test/queueFixtures';
import {
  buildTopology,
  consoleUrl,
  deadLetterTarget,
  EMPTY_TOPOLOGY_DATA,
  nodeSuffix,
  producersFromPolicy,
  type TopologyData,
} from './topology';
import { distinctSourceUrls } from '../../lib/queueUrls';

const arn = (name: string, service = 'sqs', region = 'us-east-1') => `arn:aws:${service}:${region}:${ACCOUNT}:${name}`;
const topicArn = (name: string) => arn(name, 'sns');

/** A queue as get_queue_details answers it. */
function live(name: string, overrides: Partial<QueueRecord> = {}): QueueRecord {
  return queueRecord(name, { queue_arn: arn(name), policy_json: null, redrive_policy_json: null, ...overrides });
}

const snsStatement = (condition: unknown, service: unknown = 'sns.amazonaws.com') => ({
  Effect: 'Allow',
  Principal: { Service: service },
  Action: 'sqs:SendMessage',
  Condition: condition,
});
const policy = (statement: unknown) => JSON.stringify({ Version: '2012-10-17', Statement: statement });

describe('producers from a queue policy', () => {
  it.each([
    ['no policy', null, []],
    ['an empty text', '', []],
    ['text that is not JSON', '{"Statement": [', []],
    ['a JSON array', '[]', []],
    ['one statement, not in a list', policy(snsStatement({ ArnEquals: { 'aws:SourceArn': topicArn('orders') } })), ['orders']],
    [
      'a list of services, the principal in capitals, any operator and key case',
      policy([
        snsStatement({ ArnLike: { 'AWS:SOURCEARN': [topicArn('beta'), topicArn('alpha')] } }, ['lambda.amazonaws.com', 'SNS.AmazonAWS.com']),
      ]),
      ['alpha', 'beta'],
    ],
    [
      'the effect is not looked at; empty ARNs and other keys are skipped',
      policy([{ ...snsStatement({ StringEquals: { 'aws:SourceArn': ['', topicArn('c')], 'aws:SourceAccount': ACCOUNT } }), Effect: 'Deny' }]),
      ['c'],
    ],
    [
      'other principals and operator blocks that are not objects count for nothing',
      policy([
        { Principal: '*', Condition: { ArnEquals: { 'aws:SourceArn': topicArn('star') } } },
        { Principal: { AWS: ACCOUNT }, Condition: { ArnEquals: { 'aws:SourceArn': topicArn('account') } } },
        snsStatement({ Bool: 'true', ArnEquals: { 'aws:SourceArn': topicArn('kept') } }),
      ]),
      ['kept'],
    ],
    [
      'duplicates across statements collapse by ARN',
      policy([
        snsStatement({ ArnEquals: { 'aws:SourceArn': topicArn('same') } }),
        snsStatement({ ArnLike: { 'aws:SourceArn': topicArn('same') } }),
      ]),
      ['same'],
    ],
  ])('%s', (_case, text, names) => {
    expect(producersFromPolicy(text).map((producer) => producer.name)).toEqual(names);
  });

  it('gives each topic its ARN and the ARN\u2019s last field as its name', () => {
    expect(producersFromPolicy(policy(snsStatement({ ArnEquals: { 'aws:SourceArn': topicArn('orders-events') } })))).toEqual([
      { arn: topicArn('orders-events'), name: 'orders-events' },
    ]);
  });
});

describe('source URLs', () => {
  it.each([
    ['in returned order', ['b', 'a'], ['b', 'a']],
    ['a URL listed twice is kept once', ['b', 'a', 'b'], ['b', 'a']],
    ['the queue is never its own source', ['own', 'a', 'own'], ['a']],
    ['a queue listing only itself has no sources', ['own'], []],
  ])('%s', (_case, urls, expected) => {
    expect(distinctSourceUrls(urls, 'own')).toEqual(expected);
  });
});

describe('dead-letter target', () => {
  const redrive = (value: Record<string, unknown>) => JSON.stringify(value);
  it.each([
    ['none without policy or cached name', queueRecord('q'), null, null],
    [
      'the cached name alone before the details arrive',
      queueRecord('q', { dead_letter_queue: 'q-dlq' }),
      null,
      { arn: null, name: 'q-dlq', maxReceiveCount: null },
    ],
    [
      'the policy\u2019s ARN names it; a text count is kept',
      queueRecord('q'),
      live('q', { redrive_policy_json: redrive({ deadLetterTargetArn: arn('q-dlq'), maxReceiveCount: '5' }) }),
      { arn: arn('q-dlq'), name: 'q-dlq', maxReceiveCount: '5' },
    ],
    [
      'a numeric count is not shown',
      queueRecord('q'),
      live('q', { redrive_policy_json: redrive({ deadLetterTargetArn: arn('q-dlq'), maxReceiveCount: 5 }) }),
      { arn: arn('q-dlq'), name: 'q-dlq', maxReceiveCount: null },
    ],
    [
      'a policy that is not JSON falls back to the cached name',
      queueRecord('q'),
      live('q', { redrive_policy_json: '{nope', dead_letter_queue: 'cached-dlq' }),
      { arn: null, name: 'cached-dlq', maxReceiveCount: null },
    ],
  ])('%s', (_case, summary, details, expected) => {
    expect(deadLetterTarget(details ?? summary, details)).toEqual(expected);
  });
});

describe('node suffix', () => {
  it.each([
    [arn('q'), 'eu-west-1', `${ACCOUNT} / eu-west-1`],
    ['arn:aws:sqs:us-east-1::q', 'us-east-1', 'us-east-1'],
    ['arn:aws:sqs:us-east-1', 'us-east-1', 'us-east-1'],
    [null, 'us-west-2', 'us-west-2'],
  ])('%s in %s reads %s', (resource, region, expected) => {
    expect(nodeSuffix(resource, region)).toBe(expected);
  });
});

it('links the console\u2019s page of the queue, region and URL encoded', () => {
  expect(consoleUrl('us-east-1', 'https://sqs.us-east-1.amazonaws.com/123/orders')).toBe(
    'https://console.aws.amazon.com/sqs/v3/home?region=us-east-1#/queues/https%3A%2F%2Fsqs.us-east-1.amazonaws.com%2F123%2Forders',
  );
});

describe('the topology of a queue', () => {
  it('of a queue with no relationships is its node alone', () => {
    const queue = queueRecord('lonely');
    const data: TopologyData = { details: live('lonely'), sourceUrls: [], sourceDetails: {} };
    const topology = buildTopology(queue, data, [queue]);
    expect(topology.isEmpty).toBe(true);
    expect(topology.producerNodes).toEqual([]);
    expect(topology.sourceNodes).toEqual([]);
    expect(topology.targetNode).toBeNull();
    expect(topology.centerNode).toEqual({
      kind: 'queue',
      typeLabel: 'SQS queue',
      name: 'lonely',
      suffix: `${ACCOUNT} / us-east-1`,
      resource: arn('lonely'),
      center: true,
      chips: [{ label: 'Standard', tone: 'neutral' }],
    });
  });

  it('of a dead-letter queue draws both sources sorted by name, on both sides, and marks it the target', () => {
    const dlq = queueRecord('orders-dlq');
    const sources = ['zeta.fifo', 'alpha'].map((name) => live(name, { dead_letter_queue: 'orders-dlq' }));
    const data: TopologyData = {
      details: live('orders-dlq'),
      sourceUrls: sources.map((source) => source.url),
      sourceDetails: Object.fromEntries(sources.map((source) => [source.url, source])),
    };
    const topology = buildTopology(dlq, data, []);
    expect(topology.sourceNodes.map((node) => [node.typeLabel, node.name, node.chips])).toEqual([
      ['SQS source', 'alpha', [{ label: 'Standard', tone: 'neutral' }]],
      ['SQS source', 'zeta.fifo', [{ label: 'FIFO', tone: 'accent' }]],
    ]);
    expect(topology.redriveNodes.map((node) => [node.typeLabel, node.name])).toEqual([
      ['SQS redrive target', 'alpha'],
      ['SQS redrive target', 'zeta.fifo'],
    ]);
    expect(topology.centerNode.chips).toEqual([
      { label: 'Standard', tone: 'neutral' },
      { label: 'DLQ target', tone: 'warning' },
    ]);
    expect(topology.isEmpty).toBe(false);
  });

  it('names a source whose details failed and that is not listed by its URL', () => {
    const url = queueUrl('gone.fifo', 'eu-west-1');
    const queue = queueRecord('dlq', { region: 'eu-west-1' });
    const topology = buildTopology(queue, { details: null, sourceUrls: [url], sourceDetails: {} }, []);
    expect(topology.lanes[0]?.sourceQueue).toMatchObject({ id: '', name: 'gone.fifo', url, region: 'eu-west-1', queue_type: 'FIFO' });
    expect(topology.sourceNodes[0]).toMatchObject({ name: 'gone.fifo', suffix: 'eu-west-1', resource: url });
  });

  it('takes a source whose details failed from the listed queues', () => {
    const listed = queueRecord('listed', { queue_arn: arn('listed', 'sqs', 'us-west-2'), region: 'us-west-2' });
    const topology = buildTopology(queueRecord('dlq'), { details: null, sourceUrls: [listed.url], sourceDetails: {} }, [listed]);
    expect(topology.sourceNodes[0]).toMatchObject({ name: 'listed', suffix: `${ACCOUNT} / us-west-2`, resource: listed.queue_arn });
  });

  it('gathers the producers of the queue and of its sources, one per topic, by name', () => {
    const statement = (...topics: string[]) => policy(snsStatement({ ArnEquals: { 'aws:SourceArn': topics.map(topicArn) } }));
    const source = live('source', { policy_json: statement('shared', 'beta') });
    const data: TopologyData = {
      details: live('dlq', { policy_json: statement('gamma', 'shared') }),
      sourceUrls: [source.url],
      sourceDetails: { [source.url]: source },
    };
    const topology = buildTopology(queueRecord('dlq'), data, []);
    expect(topology.producerNodes.map((node) => [node.kind, node.typeLabel, node.name, node.resource])).toEqual([
      ['sns', 'SNS topic', 'beta', topicArn('beta')],
      ['sns', 'SNS topic', 'gamma', topicArn('gamma')],
      ['sns', 'SNS topic', 'shared', topicArn('shared')],
    ]);
    expect(topology.lanes[0]?.producers.map((producer) => producer.name)).toEqual(['beta', 'shared']);
  });

  it('draws the dead-letter target with its receive limit, shown by the cached summary before details arrive', () => {
    const queue = queueRecord('orders', { dead_letter_queue: 'orders-dlq' });
    expect(buildTopology(queue, EMPTY_TOPOLOGY_DATA, []).targetNode).toMatchObject({ name: 'orders-dlq', resource: null, chips: [] });
    const details = live('orders', {
      redrive_policy_json: JSON.stringify({ deadLetterTargetArn: arn('orders-dlq'), maxReceiveCount: '5' }),
    });
    expect(buildTopology(queue, { ...EMPTY_TOPOLOGY_DATA, details }, []).targetNode).toEqual({
      kind: 'queue',
      typeLabel: 'SQS DLQ',
      name: 'orders-dlq',
      suffix: `${ACCOUNT} / us-east-1`,
      resource: arn('orders-dlq'),
      center: false,
      chips: [{ label: 'Max receives 5', tone: 'neutral' }],
    });
  });
});
