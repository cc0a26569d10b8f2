// The staged actions counted by type: the type's dot, the number of its actions and their labels
// (for example "2 Send / Send & Delete"), in the order delete, send, edit and send.
import type { StagedAction, StagedActionType } from '../../bridge/records';
import { cn } from '../../lib/cn';
import { STAGED_DOT_CLASS, summarizeByType } from './actionTypes';

export function StagedTypeDot({ type }: { type: StagedActionType }) {
  return <span aria-hidden="true" className={cn('size-2 shrink-0 rounded-full', STAGED_DOT_CLASS[type])} />;
}

export function StagedTypeSummary({
  actions,
  separated = false,
  className,
  itemClassName,
}: {
  actions: readonly StagedAction[];
  /** Items in one line with "·" between them, rather than one per line. */
  separated?: boolean;
  className?: string;
  itemClassName?: string;
}) {
  const summary = summarizeByType(actions);
  return (
    <ul className={className}>
      {summary.map(({ type, count, label }, index) => (
        <li key={type} data-action-type={type} className={cn('flex items-center gap-2', itemClassName)}>
          {separated && index > 0 && (
            <span aria-hidden="true" className="text-muted">
              ·
            </span>
          )}
          <StagedTypeDot type={type} />
          <span>{`${count.toLocaleString()} ${label}`}</span>
        </li>
      ))}
    </ul>
  );
}
