// The send message dialog's logic, apart from the screen: what the form starts from, the body check,
// the destination choices, the attributes and upsert requests it hands on, and whether the originals
// may be deleted. The dialog module and the staging controller both use these.
import type {
  CachedMessage,
  LiveMessageStatus,
  QueueRecord,
  SqsMessageAttribute,
  StagedAction,
  UpsertStagedActionRequest,
} from '../../bridge/records';
import { longClusterRanges } from '../../lib/characterBreaks';

export type SendMode = 'send' | 'edit_send';
export type DeleteOriginalAvailability = 'unavailable' | 'checking' | 'available';

/** What the dialog hands to its `onSubmit`; the edited body and attributes only in mode "edit_send". */
export interface SendValues {
  targetQueueId: string;
  targetQueueUrl: string;
  targetQueueName: string;
  deleteOriginal: boolean;
  editedBody?: string;
  editedAttributes?: Record<string, SqsMessageAttribute>;
}

export interface AttributeRow {
  id: string;
  key: string;
  value: string;
  /** "String", "Number", "Binary", …: kept as loaded, never edited. */
  dataType: string;
  /** A binary row holds the base64 text of the value. */
  binary: boolean;
  /**
   * The texts of the row that hold a long character (a cluster of LONG_CLUSTER units or more): the
   * dialog edits those in the bounded editor, never in an <input>, whose layout and caret steps
   * cost the square of the cluster's length. Set when the row is filled, or when a long character
   * comes into one of its fields (TextField's onLongCharacter); it stays set.
   */
  long?: { key?: true; value?: true };
}

/** Whether `text` holds a cluster of LONG_CLUSTER units or more. */
export const holdsLongCharacter = (text: string) => longClusterRanges(text).length > 0;

/** The row with its long texts marked (see AttributeRow.long). */
function markLongTexts(row: AttributeRow): AttributeRow {
  const key = holdsLongCharacter(row.key);
  const value = holdsLongCharacter(row.value);
  if (!key && !value) return row;
  return { ...row, long: { ...(key ? { key: true } : {}), ...(value ? { value: true } : {}) } };
}

let attributeRowCount = 0;

/** A key unique for the page's life, so React keeps each row's inputs apart. */
function nextAttributeRowId(): string {
  attributeRowCount += 1;
  return `attribute-row-${attributeRowCount}`;
}

export function emptyAttributeRow(): AttributeRow {
  return { id: nextAttributeRowId(), key: '', value: '', dataType: 'String', binary: false };
}

/** One row per attribute in the map's order; a single empty row when there is none. */
export function attributeRowsFrom(attributes: Record<string, SqsMessageAttribute> | null | undefined): AttributeRow[] {
  const rows = Object.entries(attributes ?? {}).map(([name, attribute]): AttributeRow => {
    const binary = attribute.binary_value_base64 != null;
    return markLongTexts({
      id: nextAttributeRowId(),
      key: name,
      value: (binary ? attribute.binary_value_base64 : attribute.string_value) ?? '',
      dataType: attribute.data_type,
      binary,
    });
  });
  return rows.length > 0 ? rows : [emptyAttributeRow()];
}

/**
 * The edited attributes from the rows: rows without a name are dropped, names are trimmed (values
 * are not), and a later row of the same name replaces an earlier one.
 */
export function buildEditedAttributes(rows: AttributeRow[]): Record<string, SqsMessageAttribute> {
  const attributes: Record<string, SqsMessageAttribute> = {};
  for (const row of rows) {
    const name = row.key.trim();
    if (name === '') continue;
    attributes[name] = row.binary
      ? { data_type: row.dataType, binary_value_base64: row.value }
      : { data_type: row.dataType, string_value: row.value };
  }
  return attributes;
}

/** The body check: none when the text parses as JSON, otherwise the parser's message. */
export function checkBody(text: string): string | null {
  try {
    JSON.parse(text);
    return null;
  } catch (error) {
    const message = error instanceof Error ? error.message : '';
    return message !== '' ? message : 'Message body must be valid JSON';
  }
}

export interface SendForm {
  /** The user's choice, or the staged edit's destination; null until either exists. */
  destinationId: string | null;
  deleteOriginal: boolean;
  body: string;
  rows: AttributeRow[];
  bodyError: string | null;
}

/** The form as the dialog opens: prefilled from the staged edit, else from the message itself. */
export function fillSendForm(
  mode: SendMode,
  editMessage: CachedMessage | null | undefined,
  stagedEdit: StagedAction | null | undefined,
): SendForm {
  // The body as received, never a payload retrieved from S3.
  const body = stagedEdit?.edited_body ?? editMessage?.body ?? '';
  return {
    destinationId: stagedEdit?.target_queue_id ?? null,
    deleteOriginal: stagedEdit?.delete_original ?? false,
    body,
    rows: attributeRowsFrom(stagedEdit?.edited_attributes ?? editMessage?.message_attributes),
    bodyError: mode === 'edit_send' ? checkBody(body) : null,
  };
}

export interface DestinationOption {
  queue: QueueRecord;
  /** A queue whose dead-letter queue is the source queue. */
  isSource: boolean;
  label: string;
}

/**
 * The queues a message may be sent to: those of the source queue's type (the source itself always
 * among them), the queues that feed the source as their dead-letter queue first, then by name.
 */
export function destinationOptions(
  sourceQueue: QueueRecord,
  availableQueues: QueueRecord[],
  sourceQueueUrls: string[],
): DestinationOption[] {
  const sameType = availableQueues.filter((queue) => queue.queue_type === sourceQueue.queue_type);
  if (!sameType.some((queue) => queue.id === sourceQueue.id)) sameType.push(sourceQueue);
  const sources = new Set(sourceQueueUrls);
  return sameType
    .map((queue) => {
      const isSource = sources.has(queue.url);
      return { queue, isSource, label: isSource ? `${queue.name} — Source queue` : queue.name };
    })
    .sort((a, b) => Number(b.isSource) - Number(a.isSource) || a.queue.name.localeCompare(b.queue.name));
}

/** The destination in effect: the chosen one, or the first option before anything is chosen. */
export function chosenDestinationId(destinationId: string | null, options: DestinationOption[]): string | null {
  return destinationId ?? options[0]?.queue.id ?? null;
}

/** One upsert request per message; the edited body and attributes only in mode "edit_send". */
export function buildSendRequests(
  sourceQueue: QueueRecord,
  mode: SendMode,
  messageIds: string[],
  values: SendValues,
): UpsertStagedActionRequest[] {
  return messageIds.map((messageId) => ({
    queue_id: sourceQueue.id,
    queue_name: sourceQueue.name,
    queue_url: sourceQueue.url,
    queue_region: sourceQueue.region,
    message_id: messageId,
    action_type: mode,
    target_queue_id: values.targetQueueId,
    target_queue_url: values.targetQueueUrl,
    target_queue_name: values.targetQueueName,
    delete_original: values.deleteOriginal,
    ...(mode === 'edit_send' ? { edited_body: values.editedBody, edited_attributes: values.editedAttributes } : {}),
  }));
}

/** "available" only when the program still holds every one of the messages in flight. */
export function availabilityFromStatuses(
  statuses: LiveMessageStatus[] | null | undefined,
  messageIds: string[],
): DeleteOriginalAvailability {
  const actionable = new Set((statuses ?? []).filter((status) => status.actionable).map((status) => status.message_id));
  return messageIds.length > 0 && messageIds.every((id) => actionable.has(id)) ? 'available' : 'unavailable';
}
