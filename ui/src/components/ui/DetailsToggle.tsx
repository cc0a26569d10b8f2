// The "Details" button of a notice or banner that shows its raw details below it.
import { ChevronDown, ChevronRight } from 'lucide-react';

export function DetailsToggle({
  expanded,
  onToggle,
  className,
}: {
  expanded: boolean;
  onToggle(): void;
  className: string;
}) {
  return (
    <button type="button" className={className} aria-expanded={expanded} onClick={onToggle}>
      {expanded ? (
        <ChevronDown aria-hidden="true" className="size-3.5" />
      ) : (
        <ChevronRight aria-hidden="true" className="size-3.5" />
      )}
      Details
    </button>
  );
}
