// One row of the message list. Rows are memoised: a row redraws only when its own message, its
// selection, its staged action or its copy marker changes.
import { memo, type KeyboardEvent, type MouseEvent } from 'react';
import { Check, Copy, MoreHorizontal } from 'lucide-react';
import type { MessageSummary, StagedAction } from '../../bridge/records';
import { Checkbox } from '../../components/ui/Checkbox';
import { Chip, type ChipColor } from '../../components/ui/Chip';
import { cn } from '../../lib/cn';
import { formatDateTime } from '../../lib/format';
import { ROW_HEIGHT, rowMenuAnchorBelow } from './listGeometry';
import { STAGED_DOT_CLASS, STAGED_TYPE_LABEL } from '../staging';
import { BoundedText, titleOf } from '../../components/ui/BoundedText';

const PAYLOAD_CHIP: Record<string, ChipColor> = {
  manual_required: 'default',
  auto_resolved: 'success',
  manual_resolved: 'success',
  retrieval_failed: 'danger',
};

export interface RowHandlers {
  onSelect(messageId: string): void;
  onToggle(messageId: string): void;
  onCopy(messageId: string): void;
  /**
   * `opener`: what takes the focus back when the menu closes; `opening`: the click that opened it,
   * which must not close it again on its way up.
   */
  onOpenMenu(row: MessageSummary, x: number, y: number, opener: HTMLElement, opening?: Event): void;
  onKeyDown(event: KeyboardEvent<HTMLDivElement>, index: number, messageId: string): void;
}

export interface MessageRowProps {
  row: MessageSummary;
  /** Position among the loaded rows, from 0. */
  index: number;
  isSelected: boolean;
  isChecked: boolean;
  stagedAction: StagedAction | undefined;
  isCopied: boolean;
  handlers: RowHandlers;
}

/** Clicks in the checkbox and button cells do not select the row. */
const inActionCell = (event: MouseEvent) =>
  event.target instanceof Element && event.target.closest('[data-row-action]') !== null;

export const MessageRow = memo(function MessageRow({
  row,
  index,
  isSelected,
  isChecked,
  stagedAction,
  isCopied,
  handlers,
}: MessageRowProps) {
  const sent = formatDateTime(row.sent_timestamp);
  const stagedLabel = stagedAction ? STAGED_TYPE_LABEL[stagedAction.action_type] : undefined;
  const payloadChip = PAYLOAD_CHIP[row.external_payload_status];
  const preview = row.preview_text ?? '';
  return (
    <div
      role="row"
      tabIndex={0}
      aria-rowindex={index + 1}
      aria-selected={isSelected}
      aria-label={`Message ${index + 1}: sent ${sent}${stagedLabel ? `, staged: ${stagedLabel}` : ''}`}
      data-row-index={index}
      style={{ minHeight: ROW_HEIGHT, height: ROW_HEIGHT }}
      className={cn(
        'message-list-row cursor-pointer px-3 outline-none focus-visible:ring-2 focus-visible:ring-accent focus-visible:ring-inset',
        index % 2 === 0 ? 'message-list-row--even' : 'message-list-row--odd',
        isSelected && 'message-list-row--selected',
      )}
      onClick={(event) => {
        if (!inActionCell(event)) handlers.onSelect(row.message_id);
      }}
      onKeyDown={(event) => handlers.onKeyDown(event, index, row.message_id)}
      onContextMenu={(event) => {
        event.preventDefault();
        handlers.onOpenMenu(row, event.clientX, event.clientY, event.currentTarget);
      }}
    >
      <div role="gridcell" data-row-action className="flex items-center">
        <Checkbox checked={isChecked} onCheckedChange={() => handlers.onToggle(row.message_id)}>
          <span className="sr-only">Select message {index + 1}</span>
        </Checkbox>
      </div>
      <div role="gridcell" className="truncate font-mono text-caption text-secondary tabular-nums">
        {sent}
      </div>
      <div role="gridcell">
        {payloadChip !== undefined && (
          <Chip color={payloadChip} className="px-1.5 py-0 text-[.6875rem]">
            S3
          </Chip>
        )}
      </div>
      <div role="gridcell" className="flex items-center justify-center">
        {stagedAction !== undefined && (
          <span
            role="img"
            aria-label={`Staged: ${stagedLabel}`}
            title={`Staged: ${stagedLabel}`}
            className={cn('size-2 rounded-full', STAGED_DOT_CLASS[stagedAction.action_type])}
          />
        )}
      </div>
      <div
        role="gridcell"
        title={preview === '' ? undefined : titleOf(preview)}
        className={cn(
          'min-w-0 truncate text-caption',
          preview === '' ? 'text-muted italic' : 'text-foreground',
          stagedAction?.action_type === 'delete' && 'line-through',
        )}
      >
        {preview === '' ? 'No preview' : <BoundedText text={preview} />}
      </div>
      <div role="gridcell" data-row-action className="flex items-center justify-end gap-0.5">
        <button
          type="button"
          aria-label="Copy message body"
          title="Copy message body"
          className="flex size-6 cursor-pointer items-center justify-center rounded-2 text-tertiary hover:bg-surface-hover hover:text-foreground"
          onClick={() => handlers.onCopy(row.message_id)}
        >
          {isCopied ? (
            <Check aria-hidden="true" className="size-3.5 text-accent-success" />
          ) : (
            <Copy aria-hidden="true" className="size-3.5" />
          )}
        </button>
        <button
          type="button"
          aria-label="More actions"
          title="More actions"
          aria-haspopup="menu"
          className="flex size-6 cursor-pointer items-center justify-center rounded-2 text-tertiary hover:bg-surface-hover hover:text-foreground"
          onClick={(event) => {
            const rect = event.currentTarget.getBoundingClientRect();
            const anchor = rowMenuAnchorBelow(rect);
            handlers.onOpenMenu(row, anchor.x, anchor.y, event.currentTarget, event.nativeEvent);
          }}
        >
          <MoreHorizontal aria-hidden="true" className="size-3.5" />
        </button>
      </div>
    </div>
  );
});
