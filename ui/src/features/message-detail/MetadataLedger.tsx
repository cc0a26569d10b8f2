// A two-column list of labels and values, as the inspector shows attributes and metadata.
import type { LedgerRow } from './messageView';

export function MetadataLedger({ rows, emptyText, label }: { rows: LedgerRow[]; emptyText?: string; label?: string }) {
  if (rows.length === 0) {
    return <p className="text-caption text-tertiary">{emptyText}</p>;
  }
  return (
    <dl aria-label={label} className="inspector-metadata-ledger">
      <div className="inspector-metadata-ledger__rail">
        {rows.map((row, index) => (
          <div
            key={`${index}:${row.label}`}
            className={row.detail === undefined ? 'inspector-metadata-ledger__row items-center' : 'inspector-metadata-ledger__row items-start'}
          >
            <dt className="inspector-metadata-ledger__label" title={row.label}>
              {row.label}
            </dt>
            <dd className="inspector-metadata-ledger__value-column m-0">
              <span className="inspector-metadata-ledger__value inspector-metadata-ledger__value--wrap" title={row.value}>
                {row.value}
              </span>
              {row.detail !== undefined && <span className="inspector-metadata-ledger__detail block">{row.detail}</span>}
            </dd>
          </div>
        ))}
      </div>
    </dl>
  );
}
