// What the inspector shows of a message, worked out from its detail: the S3 payload status, the
// tabs on offer, the ledgers (attributes, SNS envelope, system metadata) and the texts of the code
// views.
import type { CachedMessage, StagedAction } from '../../bridge/records';
import { formatBytes, formatDateTime } from '../../lib/format';
import { cleanJsonBody, isJsonObject, prettyJsonText, safeJsonParse } from '../../lib/json';

/** The attributes that SQS itself sets; the Attributes tab leaves them out. */
export const SYSTEM_ATTRIBUTE_NAMES: ReadonlySet<string> = new Set([
  'SenderId',
  'SentTimestamp',
  'ApproximateReceiveCount',
  'ApproximateFirstReceiveTimestamp',
  'SequenceNumber',
  'AWSTraceHeader',
  'MessageGroupId',
  'MessageDeduplicationId',
]);

/** The fields of an SNS notification envelope, in the order they are listed. */
export const ENVELOPE_FIELD_NAMES = [
  'Type',
  'MessageId',
  'TopicArn',
  'Timestamp',
  'SignatureVersion',
  'SigningCertURL',
  'UnsubscribeURL',
  'Subject',
] as const;

export const NO_VALUE = '—';

export interface LedgerRow {
  label: string;
  value: string;
  detail?: string;
}

// ---- Payload status ----

export type PayloadTone = 'default' | 'success' | 'danger';

export interface PayloadStatusView {
  tone: PayloadTone;
  summary: string;
  canRetrieve: boolean;
  /** The failure's text, shown under the summary of a failed retrieval or one that awaits the user. */
  detail?: string;
  /** Said of a payload whose object is not UTF-8 text, so its shown text is not taken for the object. */
  note?: string;
}

export const NOT_UTF8_NOTE = 'Contains bytes that are not UTF-8; shown with replacement characters';

function withSize(text: string, bytes: number | null): string {
  const size = formatBytes(bytes);
  return size === '' ? text : `${text} (${size})`;
}

/** The S3 payload status line, or undefined when the message has no payload kept in S3. */
export function payloadStatusView(detail: CachedMessage): PayloadStatusView | undefined {
  const view = statusLine(detail);
  if (view && detail.external_payload_not_utf8 === true && detail.resolved_body) return { ...view, note: NOT_UTF8_NOTE };
  return view;
}

function statusLine(detail: CachedMessage): PayloadStatusView | undefined {
  const status = detail.external_payload_status;
  const bytes = detail.external_payload_size_bytes;
  switch (status) {
    case undefined:
    case null:
    case 'none':
      return undefined;
    case 'manual_required': {
      // An automatic retrieval that failed leaves its reason with the state (a missing object, a
      // refused read): shown here rather than only after the user presses Retrieve.
      const view: PayloadStatusView = { tone: 'default', summary: withSize('Manual retrieval required', bytes), canRetrieve: true };
      return detail.external_payload_error ? { ...view, detail: detail.external_payload_error } : view;
    }
    case 'auto_resolved':
      return { tone: 'success', summary: withSize('Auto-retrieved', bytes), canRetrieve: false };
    case 'manual_resolved':
      return { tone: 'success', summary: withSize('Manually retrieved', bytes), canRetrieve: false };
    default:
      return {
        tone: 'danger',
        summary: 'Retrieval failed',
        canRetrieve: detail.external_payload_ref !== null && detail.external_payload_ref !== undefined,
        detail: detail.external_payload_error || 'Unable to retrieve external payload.',
      };
  }
}

// ---- Code view texts ----

/**
 * The coloured form of a text: parsed, nested JSON strings expanded, indented by two spaces.
 * Undefined for a text that is empty, does not parse, or is the literal null.
 */
export function prettyForm(text: string | null | undefined): string | undefined {
  if (!text) return undefined;
  const cleaned = cleanJsonBody(text);
  return cleaned === 'null' ? undefined : cleaned;
}

/** What a copy button copies: JSON re-indented with nested strings kept, any other text as it is. */
export function copyForm(text: string): string {
  return prettyJsonText(text);
}

/** The whole record as JSON, indented by two spaces, nested JSON strings left as strings. */
export function rawRecordText(detail: CachedMessage): string {
  return JSON.stringify(detail, null, 2);
}

// ---- Ledgers ----

function asText(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

/** The message's own attributes, in the record's order, without the system-set ones. */
export function attributeRows(attributes: Record<string, string> | null | undefined): LedgerRow[] {
  return Object.entries(attributes ?? {})
    .filter(([name]) => !SYSTEM_ATTRIBUTE_NAMES.has(name))
    .map(([name, value]) => ({ label: name, value: String(value ?? '') }));
}

/**
 * Whether a body may name an envelope's member: one of the names in quotes, or an escape, which
 * could spell one. A body that does not is never parsed (a large one would cost a parse of all of
 * it every time a message is shown).
 */
function mayNameEnvelopeMembers(body: string): boolean {
  return body.includes('\\u') || body.includes('"MessageAttributes"') || ENVELOPE_FIELD_NAMES.some((name) => body.includes(`"${name}"`));
}

/**
 * The rows of an SNS notification delivered to SQS: the envelope's scalar fields, then its message
 * attributes. Empty when the body is not a JSON object or carries none of them.
 */
export function envelopeRows(body: string): LedgerRow[] {
  if (!mayNameEnvelopeMembers(body)) return [];
  const envelope = safeJsonParse(body);
  if (!isJsonObject(envelope)) return [];
  const rows: LedgerRow[] = [];
  for (const name of ENVELOPE_FIELD_NAMES) {
    const value = envelope[name];
    if (value === undefined || value === null || typeof value === 'object') continue;
    rows.push({ label: name, value: String(value) });
  }
  const attributes = envelope.MessageAttributes;
  if (isJsonObject(attributes)) {
    for (const [name, member] of Object.entries(attributes)) {
      if (!isJsonObject(member)) {
        rows.push({ label: name, value: asText(member) });
        continue;
      }
      const shown = member.Value !== undefined ? member.Value : member.value !== undefined ? member.value : member;
      const type = member.Type !== undefined ? member.Type : member.type;
      rows.push(type === undefined ? { label: name, value: asText(shown) } : { label: name, value: asText(shown), detail: asText(type) });
    }
  }
  return rows;
}

/** A date-time text in the user's locale, or the text itself when it cannot be read. */
function readableDateTime(text: string): string {
  return formatDateTime(text) || text;
}

/** When SQS first handed the message out: milliseconds since the epoch, or a date-time text. */
export function firstReceivedText(value: string | null | undefined): string {
  if (value === null || value === undefined || value === '') return NO_VALUE;
  const millis = value.trim() === '' ? Number.NaN : Number(value);
  if (Number.isFinite(millis)) return formatDateTime(millis) || value;
  return readableDateTime(value);
}

export function systemRows(detail: CachedMessage): LedgerRow[] {
  const attributes = detail.attributes ?? {};
  const rows: LedgerRow[] = [
    { label: 'Sent', value: readableDateTime(detail.sent_timestamp) },
    { label: 'First Received', value: firstReceivedText(attributes.ApproximateFirstReceiveTimestamp) },
    { label: 'Receive Count', value: detail.approximate_receive_count.toLocaleString() },
    { label: 'Sender ID', value: attributes.SenderId || NO_VALUE },
  ];
  if (attributes.MessageGroupId) rows.push({ label: 'Group ID', value: attributes.MessageGroupId });
  if (attributes.MessageDeduplicationId) rows.push({ label: 'Dedup ID', value: attributes.MessageDeduplicationId });
  return rows;
}

/** The edited attributes of a staged edit-and-send: the text value, else the binary one. */
export function stagedAttributeRows(action: StagedAction): LedgerRow[] {
  return Object.entries(action.edited_attributes ?? {}).map(([name, attribute]) => ({
    label: name,
    value: attribute.string_value ?? attribute.binary_value_base64 ?? '',
    detail: attribute.data_type,
  }));
}

// ---- Tabs ----

export type InspectorTabKey = 'body' | 'staged' | 's3' | 'attributes' | 'envelope' | 'system' | 'raw';

export interface TabOffer {
  staged: boolean;
  s3: boolean;
  envelope: boolean;
}

/** The tab shown for the chosen one: a chosen tab that is not on offer falls back to the body. */
export function shownTab(chosen: InspectorTabKey, offer: TabOffer): InspectorTabKey {
  if ((chosen === 'staged' || chosen === 's3' || chosen === 'envelope') && !offer[chosen]) return 'body';
  return chosen;
}
