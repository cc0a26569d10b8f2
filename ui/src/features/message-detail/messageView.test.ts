import { describe, expect, it } from 'vitest';
import type { CachedMessage } from '../../bridge/records';
import { formatDateTime } from '../../lib/format';
import {
  attributeRows,
  copyForm,
  envelopeRows,
  firstReceivedText,
  payloadStatusView,
  prettyForm,
  rawRecordText,
  shownTab,
  stagedAttributeRows,
  systemRows,
} from './messageView';
import { message, stagedEdit } from '../../test/messageFixtures';

describe('payload status', () => {
  const REF = { bucket: 'payloads', key: 'orders/1' };
  it.each<[Partial<CachedMessage>, ReturnType<typeof payloadStatusView>]>([
    [{ external_payload_status: 'none' }, undefined],
    [
      { external_payload_status: 'manual_required', external_payload_size_bytes: 1023 },
      { tone: 'default', summary: 'Manual retrieval required (1023 B)', canRetrieve: true },
    ],
    [
      { external_payload_status: 'manual_required', external_payload_size_bytes: null },
      { tone: 'default', summary: 'Manual retrieval required', canRetrieve: true },
    ],
    [
      {
        external_payload_status: 'manual_required',
        external_payload_error: 's3:GetObject failed for bucket/key: NotFound',
      },
      {
        tone: 'default',
        summary: 'Manual retrieval required',
        canRetrieve: true,
        detail: 's3:GetObject failed for bucket/key: NotFound',
      },
    ],
    [
      { external_payload_status: 'manual_required', external_payload_error: '' },
      { tone: 'default', summary: 'Manual retrieval required', canRetrieve: true },
    ],
    [
      { external_payload_status: 'auto_resolved', external_payload_size_bytes: 1048576 },
      { tone: 'success', summary: 'Auto-retrieved (1.00 MB)', canRetrieve: false },
    ],
    [
      { external_payload_status: 'manual_resolved', external_payload_size_bytes: 1536 },
      { tone: 'success', summary: 'Manually retrieved (1.5 KB)', canRetrieve: false },
    ],
    [
      { external_payload_status: 'retrieval_failed', external_payload_size_bytes: 1536, external_payload_error: '' },
      { tone: 'danger', summary: 'Retrieval failed', canRetrieve: false, detail: 'Unable to retrieve external payload.' },
    ],
    [
      { external_payload_status: 'retrieval_failed', external_payload_ref: REF, external_payload_error: 'NoSuchKey' },
      { tone: 'danger', summary: 'Retrieval failed', canRetrieve: true, detail: 'NoSuchKey' },
    ],
    // A payload read from an object that is not UTF-8 text says so; UTF-8 text holding U+FFFD does not.
    [
      {
        external_payload_status: 'manual_resolved',
        external_payload_size_bytes: 4,
        resolved_body: 'caf\uFFFD',
        external_payload_not_utf8: true,
      },
      {
        tone: 'success',
        summary: 'Manually retrieved (4 B)',
        canRetrieve: false,
        note: 'Contains bytes that are not UTF-8; shown with replacement characters',
      },
    ],
    [
      {
        external_payload_status: 'auto_resolved',
        external_payload_size_bytes: 6,
        resolved_body: 'caf\uFFFD',
        external_payload_not_utf8: false,
      },
      { tone: 'success', summary: 'Auto-retrieved (6 B)', canRetrieve: false },
    ],
  ])('%j', (fields, expected) => {
    expect(payloadStatusView(message('m1', fields))).toEqual(expected);
  });
});

describe('code view texts', () => {
  const nested = '{"a":1,"inner":"{\\"b\\":[true,null]}"}';

  it('expands nested JSON in the coloured form but copies it re-indented with the inner JSON a string', () => {
    expect(prettyForm(nested)).toBe('{\n  "a": 1,\n  "inner": {\n    "b": [\n      true,\n      null\n    ]\n  }\n}');
    expect(copyForm(nested)).toBe('{\n  "a": 1,\n  "inner": "{\\"b\\":[true,null]}"\n}');
  });

  it.each([
    ['plain text', 'order shipped', undefined, 'order shipped'],
    ['the literal null', 'null', undefined, 'null'],
    ['an empty text', '', undefined, ''],
    ['a broken object', '{"a":', undefined, '{"a":'],
    ['a string holding JSON', '"{\\"a\\":1}"', '{\n  "a": 1\n}', '"{\\"a\\":1}"'],
  ])('%s', (_name, text, formatted, copied) => {
    expect(prettyForm(text)).toBe(formatted);
    expect(copyForm(text)).toBe(copied);
  });

  it('writes the raw record with nested JSON strings left as they are', () => {
    const raw = rawRecordText(message('m1', { body: nested }));
    expect(raw).toContain(`"body": ${JSON.stringify(nested)}`);
    expect(raw.split('\n')[1]).toBe('  "id": "row-m1",');
  });
});

describe('attribute ledger', () => {
  it('leaves out the system attributes, keeping the record order: 14 attributes with 4 system ones give 10 rows', () => {
    const attributes: Record<string, string> = {
      SenderId: 's',
      tenant: 'acme',
      SentTimestamp: '1',
      ApproximateReceiveCount: '2',
      AWSTraceHeader: 'Root=1',
    };
    for (let n = 1; n <= 9; n += 1) attributes[`custom${n}`] = `v${n}`;
    const rows = attributeRows(attributes);
    expect(rows).toHaveLength(10);
    expect(rows.slice(0, 2)).toEqual([
      { label: 'tenant', value: 'acme' },
      { label: 'custom1', value: 'v1' },
    ]);
    expect(attributeRows({ SequenceNumber: '1', MessageGroupId: 'g' })).toEqual([]);
  });

  it('lists the edited attributes of a staged edit with their type as detail', () => {
    const action = stagedEdit('m1', {
      edited_attributes: {
        tenant: { data_type: 'String', string_value: 'acme' },
        blob: { data_type: 'Binary', binary_value_base64: 'AAE=' },
        none: { data_type: 'String.custom' },
      },
    });
    expect(stagedAttributeRows(action)).toEqual([
      { label: 'tenant', value: 'acme', detail: 'String' },
      { label: 'blob', value: 'AAE=', detail: 'Binary' },
      { label: 'none', value: '', detail: 'String.custom' },
    ]);
  });
});

describe('SNS envelope', () => {
  it.each<[string, string, ReturnType<typeof envelopeRows>]>([
    ['a notification with a message', '{"Type":"Notification","Message":"hi"}', [{ label: 'Type', value: 'Notification' }]],
    ['only an empty MessageAttributes', '{"MessageAttributes":{}}', []],
    ['an array', '[{"Type":"Notification"}]', []],
    ['plain text', 'Type: Notification', []],
    ['a member name spelt with an escape', '{"\\u0054ype":"Notification"}', [{ label: 'Type', value: 'Notification' }]],
    ['a large object naming no member', JSON.stringify({ orders: Array.from({ length: 20_000 }, (_, id) => ({ id })) }), []],
    [
      'fields in display order, scalars as text, objects and nulls left out',
      '{"Subject":null,"Timestamp":"2026-01-01T00:00:00Z","MessageId":42,"Type":"Notification","TopicArn":{"x":1},"SignatureVersion":true}',
      [
        { label: 'Type', value: 'Notification' },
        { label: 'MessageId', value: '42' },
        { label: 'Timestamp', value: '2026-01-01T00:00:00Z' },
        { label: 'SignatureVersion', value: 'true' },
      ],
    ],
    [
      'message attributes of every shape',
      JSON.stringify({
        MessageAttributes: {
          plain: { Type: 'String', Value: 'x' },
          lower: { type: 'Number', value: 5 },
          bare: { Other: 1 },
          list: [1, 2],
          text: 'y',
        },
      }),
      [
        { label: 'plain', value: 'x', detail: 'String' },
        { label: 'lower', value: '5', detail: 'Number' },
        { label: 'bare', value: '{"Other":1}' },
        { label: 'list', value: '[1,2]' },
        { label: 'text', value: 'y' },
      ],
    ],
  ])('%s', (_name, body, rows) => {
    expect(envelopeRows(body)).toEqual(rows);
  });
});

describe('system rows', () => {
  const ms = 1767225600000;

  it.each([
    ['milliseconds since the epoch', String(ms), formatDateTime(ms)],
    ['a date-time text', '2026-01-01T00:00:00Z', formatDateTime('2026-01-01T00:00:00Z')],
    ['an unreadable text', 'soon', 'soon'],
    ['an empty text', '', '—'],
    ['no value', undefined, '—'],
  ])('First Received of %s', (_name, value, expected) => {
    expect(firstReceivedText(value)).toBe(expected);
    expect(expected).not.toBe('');
  });

  it('lists Group ID and Dedup ID only when they carry a value', () => {
    const labels = (attributes: Record<string, string>) =>
      systemRows(message('m1', { attributes })).map((row) => `${row.label}=${row.value}`);
    expect(labels({})).toEqual([
      `Sent=${formatDateTime('2026-01-01T00:00:00Z')}`,
      'First Received=—',
      'Receive Count=1',
      'Sender ID=—',
    ]);
    expect(labels({ SenderId: 'AID', MessageGroupId: 'g1', MessageDeduplicationId: '' }).slice(3)).toEqual([
      'Sender ID=AID',
      'Group ID=g1',
    ]);
  });
});

describe('tab fall-back', () => {
  const none = { staged: false, s3: false, envelope: false };
  it.each([
    ['staged', none, 'body'],
    ['s3', none, 'body'],
    ['envelope', none, 'body'],
    ['s3', { ...none, s3: true }, 's3'],
    ['attributes', none, 'attributes'],
    ['raw', none, 'raw'],
  ] as const)('%s with %j shows %s', (chosen, offer, shown) => {
    expect(shownTab(chosen, offer)).toBe(shown);
  });
});
