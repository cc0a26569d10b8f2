// A two-column list of labels and values, as the inspector shows attributes and metadata: a labelled
// region that takes the focus when clicked into, where select all (Ctrl+A) selects the list alone. In
// a tab it fills the tab's height, so that a click below its rows is a click into it.
import { cn } from '../../lib/cn';
import { PANE_FOCUS_CLASSES, useSelectAll } from '../../hooks/useSelectAll';
import type { LedgerRow } from './messageView';
import { BoundedText, titleOf } from '../../components/ui/BoundedText';

export function MetadataLedger({ rows, emptyText, label }: { rows: LedgerRow[]; emptyText?: string; label: string }) {
  const { content, paneProps } = useSelectAll<HTMLDivElement>();
  return (
    <div ref={content} role="region" aria-label={label} className={cn('inspector-metadata-ledger', PANE_FOCUS_CLASSES)} {...paneProps}>
      {rows.length === 0 ? (
        <p className="text-caption text-tertiary">{emptyText}</p>
      ) : (
        <dl>
          <div className="inspector-metadata-ledger__rail">
            {rows.map((row, index) => (
              <div
                key={`${index}:${row.label}`}
                className={row.detail === undefined ? 'inspector-metadata-ledger__row items-center' : 'inspector-metadata-ledger__row items-start'}
              >
                <dt className="inspector-metadata-ledger__label" title={titleOf(row.label)}>
                  <BoundedText text={row.label} />
                </dt>
                <dd className="inspector-metadata-ledger__value-column m-0">
                  <span className="inspector-metadata-ledger__value inspector-metadata-ledger__value--wrap" title={titleOf(row.value)}>
                    <BoundedText text={row.value} />
                  </span>
                  {row.detail !== undefined && (
                    <span className="inspector-metadata-ledger__detail block">
                      <BoundedText text={row.detail} />
                    </span>
                  )}
                </dd>
              </div>
            ))}
          </div>
        </dl>
      )}
    </div>
  );
}
