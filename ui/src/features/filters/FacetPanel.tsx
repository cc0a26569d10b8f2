// The facet filters panel: the facets of the queue's matching messages with their counts, where
// values are chosen as filters. Its own search narrows the listed groups without asking the core.
import { memo, useMemo, useState } from 'react';
import { Filter, Search, X } from 'lucide-react';
import type { FacetGroup } from '../../bridge/records';
import { Accordion } from '../../components/ui/Accordion';
import { Button } from '../../components/ui/Button';
import { Checkbox } from '../../components/ui/Checkbox';
import { InlineNotice } from '../../components/ui/InlineNotice';
import { FACET_PANEL_DEFAULT_WIDTH, compositeKeyOf, filterFacetGroups, type FacetFilters } from './facetFilters';
import { SidePanelShell } from './SidePanelShell';
import type { FacetQueryState } from './useFacetQuery';
import type { MessageViewState } from './useMessageViewState';
import { BoundedText, titleOf } from '../../components/ui/BoundedText';
import { SearchField } from '../send';

export interface FacetPanelProps {
  view: MessageViewState;
  facets: FacetQueryState;
  /** Asks the message and facet queries again (the "Retry" of a failed facet query). */
  onRetry(): void;
  /** The measured width of the area holding list and panel. */
  workspaceWidth?: number;
}

export function FacetPanel({ view, facets, onRetry, workspaceWidth }: FacetPanelProps) {
  const [search, setSearch] = useState('');
  const groups = useMemo(() => filterFacetGroups(facets.groups, search), [facets.groups, search]);
  const chosen = view.facetValueCount;

  return (
    <SidePanelShell
      title="Facet filters"
      icon={<Filter aria-hidden="true" className="size-3.5" />}
      drawerLabel="Facet filters"
      width={view.facetPanelWidth}
      onWidthChange={view.setFacetPanelWidth}
      defaultWidth={FACET_PANEL_DEFAULT_WIDTH}
      onDismiss={view.closeFacetFilter}
      workspaceWidth={workspaceWidth}
      actions={
        <>
          {chosen > 0 && (
            <Button size="sm" variant="light" onClick={view.clearFacetFilters}>
              {`Clear (${chosen})`}
            </Button>
          )}
          <Button size="sm" variant="light" iconOnly aria-label="Close facet filters" title="Close facet filters" onClick={view.closeFacetFilter}>
            <X aria-hidden="true" className="size-4" />
          </Button>
        </>
      }
    >
      <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-3">
        <SearchField
          fieldSize="sm"
          flat
          aria-label="Search facets"
          placeholder="Search facets..."
          value={search}
          onValueChange={setSearch}
          startContent={<Search aria-hidden="true" className="size-3.5 shrink-0 text-muted" />}
          endContent={
            search !== '' && (
              <button
                type="button"
                aria-label="Clear facet search"
                className="chip-dismiss-button chip-dismiss-button--default cursor-pointer"
                onClick={() => setSearch('')}
              >
                <X aria-hidden="true" className="size-3.5" />
              </button>
            )
          }
        />
        {facets.error !== null && (
          <InlineNotice
            tone="danger"
            title="Unable to load facets"
            description={facets.error}
            endContent={
              <Button size="sm" variant="flat" color="danger" aria-label="Retry facet query" onClick={onRetry}>
                Retry
              </Button>
            }
          />
        )}
        {groups.length === 0 ? (
          <div className="panel-empty-state">
            <div className="panel-empty-copy">
              <p className="panel-empty-title">No facets found</p>
              <p className="panel-empty-description">Facets are generated from message attributes and JSON body fields.</p>
            </div>
          </div>
        ) : (
          <FacetGroups groups={groups} facetFilters={view.facetFilters} setFacetValue={view.setFacetValue} />
        )}
        {facets.hasMoreGroups && (
          <p className="text-caption text-tertiary">
            This queue has more fields than are listed. The ones here are the first by name.
          </p>
        )}
      </div>
    </SidePanelShell>
  );
}

const countFormat = new Intl.NumberFormat();

const FacetGroups = memo(function FacetGroups({
  groups,
  facetFilters,
  setFacetValue,
}: {
  groups: FacetGroup[];
  facetFilters: FacetFilters;
  setFacetValue: MessageViewState['setFacetValue'];
}) {
  return (
    <Accordion
      mode="multiple"
      sections={groups.map((group) => {
        const compositeKey = compositeKeyOf(group);
        const chosen = facetFilters.get(compositeKey);
        return {
          key: compositeKey,
          title: (
            <span className="flex min-w-0 flex-1 items-center justify-between gap-2">
              <span className="truncate">{group.label}</span>
              {chosen !== undefined && chosen.size > 0 && (
                <span className="shrink-0 text-caption text-accent">{chosen.size} selected</span>
              )}
            </span>
          ),
          content: (
            <div className="flex flex-col gap-1.5">
              {group.options.map((option) => (
                <Checkbox
                  key={option.value}
                  className="w-full"
                  checked={chosen?.has(option.value) ?? false}
                  onCheckedChange={(checked) => setFacetValue(compositeKey, option.value, checked)}
                >
                  <span className="min-w-0 flex-1 truncate" title={titleOf(option.value)}>
                    {option.value === '' ? <em>Empty</em> : <BoundedText text={option.value} />}
                  </span>
                  <span className="shrink-0 tabular-nums text-tertiary">{countFormat.format(option.count)}</span>
                </Checkbox>
              ))}
              {group.has_more_options && (
                <p className="text-caption text-tertiary">
                  This key has more values than are listed. Search the message list to narrow it.
                </p>
              )}
            </div>
          ),
        };
      })}
    />
  );
});
