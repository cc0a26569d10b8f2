// Records for the message list's tests.
import type { MessageSummary, QueryCachedMessagesResponse, QueueRecord, QueueUiState } from '../../bridge/records';
import { queueFromUrl } from '../../lib/queueUrls';

export function queueRecord(id: string, name = id): QueueRecord {
  return { ...queueFromUrl(`https://sqs.eu-west-1.amazonaws.com/123456789012/${name}`, 'eu-west-1'), id };
}

export function summary(id: string, preview: string | null = `body of ${id}`): MessageSummary {
  return {
    message_id: id,
    receipt_handle: `rh-${id}`,
    sent_timestamp: '2025-03-01T12:00:00Z',
    sent_timestamp_ms: Date.parse('2025-03-01T12:00:00Z'),
    approximate_receive_count: 1,
    preview_text: preview,
    external_payload_status: 'none',
  };
}

export function summaries(count: number, prefix = 'm'): MessageSummary[] {
  return Array.from({ length: count }, (_, i) => summary(`${prefix}${i + 1}`));
}

export function page(items: MessageSummary[], nextCursor: string | null = null, total = items.length): QueryCachedMessagesResponse {
  return { items, next_cursor: nextCursor, total_count: total, warnings: [] };
}

export function savedState(fields: Partial<QueueUiState> & { queue_id: string }): QueueUiState {
  return {
    active_mode: 'live',
    search_term: null,
    attribute_filter: null,
    date_range_start: null,
    date_range_end: null,
    selected_message_id: null,
    inspector_open: false,
    facet_filter_open: false,
    inspector_width: null,
    facet_filter_width: null,
    updated_at: '2025-03-01T12:00:00Z',
    ...fields,
  };
}

export const NO_FACETS = { groups: [], has_more_groups: false };
