import { describe, expect, it } from 'vitest';
import type { QueueRecord } from '../../bridge/records';
import { queue } from '../../test/connectionFixtures';
import { message, stagedEdit } from '../../test/messageFixtures';
import {
  attributeRowsFrom,
  availabilityFromStatuses,
  buildEditedAttributes,
  buildSendRequests,
  checkBody,
  destinationOptions,
  fillSendForm,
  type AttributeRow,
} from './sendForm';

const row = (key: string, value: string, dataType = 'String', binary = false): AttributeRow => ({
  id: `r-${key}-${value}`,
  key,
  value,
  dataType,
  binary,
});

describe('body check', () => {
  it.each([
    ['{"order":1}', null],
    ['[1, 2]', null],
    ['42', null],
    ['"just a string"', null],
    ['null', null],
  ])('accepts %s', (text, expected) => {
    expect(checkBody(text)).toBe(expected);
  });

  it.each(['', '   ', '{"order":', "{'single':1}", 'plain text'])('gives the parser’s message for %j', (text) => {
    let parserMessage = '';
    try {
      JSON.parse(text);
    } catch (error) {
      parserMessage = (error as Error).message;
    }
    expect(parserMessage).not.toBe('');
    expect(checkBody(text)).toBe(parserMessage);
  });
});

describe('attribute rows', () => {
  it('loads one row per attribute in the map’s order, binary values as their base64 text', () => {
    const rows = attributeRowsFrom({
      tenant: { data_type: 'String', string_value: 'acme' },
      blob: { data_type: 'Binary', binary_value_base64: 'AAEC' },
      count: { data_type: 'Number.int', string_value: null },
    });
    expect(rows.map(({ key, value, dataType, binary }) => ({ key, value, dataType, binary }))).toEqual([
      { key: 'tenant', value: 'acme', dataType: 'String', binary: false },
      { key: 'blob', value: 'AAEC', dataType: 'Binary', binary: true },
      { key: 'count', value: '', dataType: 'Number.int', binary: false },
    ]);
    expect(new Set(rows.map((r) => r.id)).size).toBe(3);
    expect(rows[0]!.id).toMatch(/^attribute-row-\d+$/);
  });

  it.each([null, undefined, {}])('starts with one empty String row when there is nothing (%j)', (attributes) => {
    expect(attributeRowsFrom(attributes)).toEqual([
      { id: expect.stringMatching(/^attribute-row-\d+$/), key: '', value: '', dataType: 'String', binary: false },
    ]);
  });

  it.each<[string, AttributeRow[], Record<string, unknown>]>([
    ['no rows', [], {}],
    ['only blank names', [row('', 'x'), row('   ', 'y')], {}],
    ['trimmed names, untrimmed values', [row('  tenant ', ' acme ')], { tenant: { data_type: 'String', string_value: ' acme ' } }],
    [
      'a later row of the same name wins',
      [row('tenant', 'first'), row('tenant ', 'second', 'Number')],
      { tenant: { data_type: 'Number', string_value: 'second' } },
    ],
    [
      'binary rows send base64',
      [row('blob', 'AAEC', 'Binary', true), row('n', '7', 'Number')],
      { blob: { data_type: 'Binary', binary_value_base64: 'AAEC' }, n: { data_type: 'Number', string_value: '7' } },
    ],
  ])('builds the edited attributes: %s', (_case, rows, expected) => {
    expect(buildEditedAttributes(rows)).toEqual(expected);
  });

  it('sends a loaded binary attribute back unchanged', () => {
    const attributes = { blob: { data_type: 'Binary', binary_value_base64: 'AAEC' } };
    expect(buildEditedAttributes(attributeRowsFrom(attributes))).toEqual(attributes);
  });
});

describe('filling the form', () => {
  const detail = message('m1', {
    body: '{"order":1}',
    resolved_body: '{"from":"s3"}',
    message_attributes: { tenant: { data_type: 'String', string_value: 'acme' } },
  });

  it('prefills from the staged edit before the message', () => {
    const edit = stagedEdit('m1', {
      edited_body: '{"order":2}',
      target_queue_id: 'q-billing',
      delete_original: true,
      edited_attributes: { region: { data_type: 'String', string_value: 'eu' } },
    });
    const form = fillSendForm('edit_send', detail, edit);
    expect(form).toMatchObject({ destinationId: 'q-billing', deleteOriginal: true, body: '{"order":2}', bodyError: null });
    expect(form.rows.map((r) => r.key)).toEqual(['region']);
  });

  it('takes the body as received (never the S3 payload) and the message’s attributes', () => {
    const form = fillSendForm('edit_send', detail, null);
    expect(form).toMatchObject({ destinationId: null, deleteOriginal: false, body: '{"order":1}', bodyError: null });
    expect(form.rows.map((r) => r.key)).toEqual(['tenant']);
  });

  it('checks the body only in mode edit_send', () => {
    expect(fillSendForm('edit_send', null, null).bodyError).toBe(checkBody(''));
    expect(fillSendForm('send', null, null).bodyError).toBeNull();
  });
});

describe('destination options', () => {
  const fifo = (name: string): QueueRecord => ({ ...queue(name), queue_type: 'FIFO' });
  const listed = [queue('zeta'), fifo('orders.fifo'), queue('alpha'), fifo('audit.fifo'), queue('beta'), queue('dlq')];

  it('offers only queues of the source’s type, the source itself included', () => {
    expect(destinationOptions(fifo('orders.fifo'), listed, []).map((o) => o.label)).toEqual(['audit.fifo', 'orders.fifo']);
    expect(destinationOptions(queue('dlq'), listed, []).map((o) => o.label)).toEqual(['alpha', 'beta', 'dlq', 'zeta']);
    // The source is offered even when the listing no longer has it.
    expect(destinationOptions(queue('gamma'), listed, []).map((o) => o.label)).toContain('gamma');
  });

  it('puts the queues feeding a dead-letter queue first, each marked', () => {
    const options = destinationOptions(queue('dlq'), listed, [queue('zeta').url, queue('beta').url]);
    expect(options.map((o) => o.label)).toEqual(['beta — Source queue', 'zeta — Source queue', 'alpha', 'dlq']);
    expect(options.map((o) => o.isSource)).toEqual([true, true, false, false]);
  });
});

describe('upsert requests', () => {
  const source = queue('orders', 'eu-west-1');
  const target = { targetQueueId: 'id-billing', targetQueueUrl: queue('billing').url, targetQueueName: 'billing' };
  const common = (messageId: string) => ({
    queue_id: 'id-orders',
    queue_name: 'orders',
    queue_url: source.url,
    queue_region: 'eu-west-1',
    message_id: messageId,
    target_queue_id: 'id-billing',
    target_queue_url: queue('billing').url,
    target_queue_name: 'billing',
  });

  it('stages one send per message, without an edited body or attributes', () => {
    const requests = buildSendRequests(source, 'send', ['m1', 'm2'], {
      ...target,
      deleteOriginal: true,
      editedBody: 'ignored',
      editedAttributes: {},
    });
    expect(requests).toEqual([
      { ...common('m1'), action_type: 'send', delete_original: true },
      { ...common('m2'), action_type: 'send', delete_original: true },
    ]);
  });

  it('carries the edited body and attributes in mode edit_send', () => {
    const attributes = { tenant: { data_type: 'String', string_value: 'acme' } };
    expect(
      buildSendRequests(source, 'edit_send', ['m1'], {
        ...target,
        deleteOriginal: false,
        editedBody: ' {"order":2} ',
        editedAttributes: attributes,
      }),
    ).toEqual([
      {
        ...common('m1'),
        action_type: 'edit_send',
        delete_original: false,
        edited_body: ' {"order":2} ',
        edited_attributes: attributes,
      },
    ]);
  });
});

describe('delete-original availability', () => {
  const status = (id: string, actionable: boolean) => ({
    message_id: id,
    actionable,
    received_at: null,
    visibility_deadline: null,
  });

  it.each([
    ['every message held', [status('m1', true), status('m2', true)], ['m1', 'm2'], 'available'],
    ['one message no longer held', [status('m1', true), status('m2', false)], ['m1', 'm2'], 'unavailable'],
    ['one message missing from the answer', [status('m1', true)], ['m1', 'm2'], 'unavailable'],
    ['an empty answer', [], ['m1'], 'unavailable'],
    ['no answer at all', null, ['m1'], 'unavailable'],
    ['no messages', [status('m1', true)], [], 'unavailable'],
  ] as const)('%s', (_case, statuses, ids, expected) => {
    expect(availabilityFromStatuses(statuses ? [...statuses] : null, [...ids])).toBe(expected);
  });
});
