// The bar above the message list: the queue's name line, the search box, the date range, the facet
// panel's button, "Clear", the queue tools, and a chip for each filter in force.
import { useState, type ReactNode } from 'react';
import { CalendarDays, Filter, Search, SlidersHorizontal, Wrench, X } from 'lucide-react';
import type { FacetGroup, QueueRecord } from '../../bridge/records';
import { Button } from '../../components/ui/Button';
import { Chip } from '../../components/ui/Chip';
import { TextField } from '../../components/ui/TextField';
import {
  compositeKeyLabel,
  DATE_TIME_EXPECTED,
  DATE_TIME_PLACEHOLDER,
  dateTimeText,
  readDateTimeText,
  type DateEdge,
} from './facetFilters';
import { searchTermError } from './queryParams';
import type { MessageViewState } from './useMessageViewState';
import { BoundedText, titleOf } from '../../components/ui/BoundedText';
import { SearchField } from '../send';

export interface FiltersBarProps {
  selectedQueue: QueueRecord | null;
  view: MessageViewState;
  /** The current facet groups, for the chips' labels. */
  facetGroups: readonly FacetGroup[];
  /** The selected queue is followed live. */
  isLiveTailing: boolean;
  /** The queue access chip, shown after the queue's name. */
  accessChip?: ReactNode;
  /** The queue tools menu; a disabled "Queue Tools" button stands in until it is given. */
  queueTools?: ReactNode;
}

export function FiltersBar({ selectedQueue, view, facetGroups, isLiveTailing, accessChip, queueTools }: FiltersBarProps) {
  const disabled = selectedQueue === null;
  const facetCount = view.facetValueCount;
  // The Inspect toolbar: the shell gives the bar its toolbar border, background and padding.
  return (
    <div className="workspace-toolbar message-filters-shell">
      <div className="message-filters-bar">
        {selectedQueue !== null && (
          <div className="message-filters-bar__top">
            <div className="queue-identity message-filters-bar__identity min-w-0">
              <h2 className="queue-identity__title">
                <BoundedText text={selectedQueue.name} />
              </h2>
              {accessChip}
              {isLiveTailing && <Chip color="success">Live Tail</Chip>}
            </div>
          </div>
        )}
        <div className="message-filters-bar__bottom">
          <div className="message-filters-bar__secondary-controls">
            <SearchField
              handle={view.searchInputRef}
              className="message-filters-bar__search"
              fieldSize="sm"
              flat
              aria-label="Search messages"
              placeholder="Search messages by ID or body..."
              value={view.searchTerm}
              errorMessage={searchTermError(view.searchTerm)}
              disabled={disabled}
              onValueChange={view.setSearchTerm}
              startContent={<Search aria-hidden="true" className="size-3.5 shrink-0 text-muted" />}
              endContent={
                view.searchTerm !== '' && (
                  <button
                    type="button"
                    aria-label="Clear message search"
                    className="chip-dismiss-button chip-dismiss-button--default cursor-pointer"
                    onClick={() => view.setSearchTerm('')}
                  >
                    <X aria-hidden="true" className="size-3.5" />
                  </button>
                )
              }
            />
            <div className="message-filters-bar__date-group">
              <DateField
                key={`start:${selectedQueue?.id ?? ''}`}
                label="From"
                name="Start date and time"
                edge="start"
                value={view.dateRange.start}
                disabled={disabled}
                onChange={view.setDateStart}
              />
              <DateField
                key={`end:${selectedQueue?.id ?? ''}`}
                label="To"
                name="End date and time"
                edge="end"
                value={view.dateRange.end}
                disabled={disabled}
                onChange={view.setDateEnd}
              />
            </div>
            <div className="message-filters-bar__filters">
              <Button
                size="sm"
                variant={facetCount > 0 ? 'solid' : 'bordered'}
                color={facetCount > 0 ? 'primary' : 'default'}
                disabled={disabled}
                startContent={<SlidersHorizontal aria-hidden="true" className="size-3.5" />}
                onClick={view.toggleFacetFilter}
              >
                {facetCount > 0 ? `Facet Filters (${facetCount})` : 'Facet Filters'}
              </Button>
              {view.filterCount > 0 && (
                <Button
                  size="sm"
                  variant="light"
                  disabled={disabled}
                  startContent={<Filter aria-hidden="true" className="size-3.5" />}
                  onClick={view.clearFilters}
                >
                  Clear
                </Button>
              )}
            </div>
          </div>
          <div className="message-filters-bar__queue-tools">
            {queueTools ?? (
              <Button
                size="sm"
                variant="bordered"
                className="action-button-secondary"
                disabled
                startContent={<Wrench aria-hidden="true" className="size-3.5" />}
              >
                Queue Tools
              </Button>
            )}
          </div>
        </div>
        {view.chipCount > 0 && (
          <div className="message-filters-bar__chips">
            {[...view.facetFilters].flatMap(([compositeKey, values]) =>
              [...values].map((value) => (
                <FilterChip
                  key={`${compositeKey}\u0000${value}`}
                  dismissLabel={`Clear facet ${compositeKey} filter`}
                  onDismiss={() => view.removeFacet(compositeKey, value)}
                  title={titleOf(`${compositeKeyLabel(compositeKey, facetGroups)}: ${value === '' ? 'Empty' : value}`)}
                >
                  <BoundedText text={compositeKeyLabel(compositeKey, facetGroups)} />: {value === '' ? <em>Empty</em> : <BoundedText text={value} />}
                </FilterChip>
              )),
            )}
            {view.dateRange.start !== '' && (
              <FilterChip dismissLabel="Clear start date filter" onDismiss={() => view.setDateStart('')}>
                from: {dateTimeText(view.dateRange.start)}
              </FilterChip>
            )}
            {view.dateRange.end !== '' && (
              <FilterChip dismissLabel="Clear end date filter" onDismiss={() => view.setDateEnd('')}>
                to: {dateTimeText(view.dateRange.end)}
              </FilterChip>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

/**
 * A date bound typed as "YYYY-MM-DD HH:MM" (or a form readDateTimeText takes): empty while no bound
 * is kept. A text that reads changes the bound (a blank one removes it); a text that does not read
 * is marked invalid and leaves the last bound in force, so a bound being edited is not dropped on
 * the way. The typed text stays while it belongs to the kept bound; leaving the field shows the
 * kept bound itself, except for a text that does not read, which stays to be mended.
 */
function DateField({
  label,
  name,
  edge,
  value,
  disabled,
  onChange,
}: {
  label: string;
  name: string;
  edge: DateEdge;
  value: string;
  disabled: boolean;
  onChange(bound: string): void;
}) {
  const [typed, setTyped] = useState<{ text: string; bound: string; readable: boolean } | null>(null);
  const current = typed !== null && typed.bound === value ? typed : null;
  const text = current !== null ? current.text : dateTimeText(value);
  return (
    <label className="message-filters-bar__date-field">
      <span className="message-filters-bar__date-label">{label}</span>
      <TextField
        type="text"
        className="message-filters-bar__date-input"
        fieldSize="sm"
        flat
        aria-label={name}
        placeholder={DATE_TIME_PLACEHOLDER}
        autoComplete="off"
        spellCheck={false}
        value={text}
        disabled={disabled}
        errorMessage={current !== null && !current.readable ? DATE_TIME_EXPECTED : undefined}
        onChange={(event) => {
          const bound = readDateTimeText(event.target.value, edge);
          if (bound === null) {
            setTyped({ text: event.target.value, bound: value, readable: false });
            return;
          }
          setTyped({ text: event.target.value, bound, readable: true });
          onChange(bound);
        }}
        onBlur={() => setTyped((old) => (old !== null && !old.readable ? old : null))}
        startContent={<CalendarDays aria-hidden="true" className="size-3.5 shrink-0 text-muted" />}
      />
    </label>
  );
}

function FilterChip({
  children,
  title,
  dismissLabel,
  onDismiss,
}: {
  children: ReactNode;
  title?: string;
  dismissLabel: string;
  onDismiss(): void;
}) {
  return (
    <Chip color="primary" className="max-w-[200px]">
      <span className="truncate" title={title}>
        {children}
      </span>
      <button
        type="button"
        aria-label={dismissLabel}
        className="chip-dismiss-button chip-dismiss-button--primary cursor-pointer"
        onClick={onDismiss}
      >
        <X aria-hidden="true" className="size-3" />
      </button>
    </Chip>
  );
}
