// The "Operations" section at the foot of the queue rail: the fetch fields, "Fetch Messages",
// "Live Tail", "Clear Cache" (with a spinner while the clear runs) and, while the selected queue's fetch runs, "Cancel Fetch".
import { useState } from 'react';
import { Download, LoaderCircle, Radio, Square, Trash2, X } from 'lucide-react';
import { Button } from '../../components/ui/Button';
import { isValidFetchCount, MAX_FETCH_COUNT, MAX_VISIBILITY_MINUTES, readWholeNumber } from './fetchResult';
import type { FetchControls } from './useFetchControls';

const spinning = <LoaderCircle aria-hidden="true" className="size-4 animate-spin" />;

interface NumberFieldProps {
  id: string;
  caption: string;
  label: string;
  value: number;
  max: number;
  onChange(value: number): void;
}

/**
 * A whole-number field that keeps what the user typed (an emptied field stays empty) while its
 * value is the entry read as a base-10 integer.
 */
function WholeNumberField({ id, caption, label, value, max, onChange }: NumberFieldProps) {
  const [entry, setEntry] = useState(String(value));
  const shown = readWholeNumber(entry) === value ? entry : String(value);
  return (
    <div className="min-w-0">
      <label htmlFor={id} className="sidebar-field-label">
        {caption}
      </label>
      <input
        id={id}
        type="number"
        inputMode="numeric"
        min={1}
        max={max}
        step={1}
        aria-label={label}
        value={shown}
        onChange={(event) => {
          setEntry(event.target.value);
          onChange(readWholeNumber(event.target.value));
        }}
        className="h-8 w-full rounded-3 border border-edge-strong bg-transparent px-2.5 text-control text-foreground outline-none transition-colors focus:border-accent"
      />
    </div>
  );
}

export function FetchControlsSection({ fetch, hasSelectedQueue }: { fetch: FetchControls; hasSelectedQueue: boolean }) {
  const canFetch =
    hasSelectedQueue && !fetch.isAnyFetchActive && !fetch.isClearing && isValidFetchCount(fetch.fetchCount);
  return (
    <section className="queue-sidebar__operations" aria-labelledby="queue-sidebar-operations-title">
      <div className="queue-sidebar__operations-stack">
        <div className="queue-sidebar__operations-header">
          <h2 id="queue-sidebar-operations-title" className="queue-sidebar__section-title">
            Operations
          </h2>
        </div>
        <div className="queue-sidebar__operations-fields">
          <div className="queue-sidebar__operation-grid">
            <WholeNumberField
              id="queue-sidebar-fetch-count"
              caption="Count"
              label="Message count"
              value={fetch.fetchCount}
              max={MAX_FETCH_COUNT}
              onChange={fetch.setFetchCount}
            />
            <WholeNumberField
              id="queue-sidebar-visibility-timeout"
              caption="Visibility (min)"
              label="Visibility timeout"
              value={fetch.visibilityTimeout}
              max={MAX_VISIBILITY_MINUTES}
              onChange={fetch.setVisibilityTimeout}
            />
          </div>
          <p className="queue-sidebar__helper">
            Fetch will receive up to <span className="text-accent">{fetch.fetchCount.toLocaleString()}</span> messages
            and hides them for about <span className="text-accent">{fetch.visibilityTimeout.toLocaleString()}</span> min.
            Limited to 10,000 messages per fetch.
          </p>
        </div>
        <Button
          color="primary"
          fullWidth
          className="queue-sidebar__primary-action"
          disabled={!canFetch}
          startContent={fetch.isFetching ? spinning : <Download aria-hidden="true" className="size-4" />}
          onClick={() => void fetch.fetchSelected()}
        >
          {fetch.isFetching ? 'Fetching...' : 'Fetch Messages'}
        </Button>
        <div className="queue-sidebar__operations-secondary">
          <div className="queue-sidebar__action-row">
            <Button
              variant="bordered"
              color={fetch.isLiveTailing ? 'danger' : 'default'}
              disabled={!hasSelectedQueue}
              aria-pressed={fetch.isLiveTailing}
              startContent={
                fetch.isLiveTailing ? (
                  <Square aria-hidden="true" className="size-4" />
                ) : (
                  <Radio aria-hidden="true" className="size-4" />
                )
              }
              onClick={() => void fetch.toggleLiveTail()}
            >
              {fetch.isLiveTailing ? 'Stop Tail' : 'Live Tail'}
            </Button>
            <Button
              variant="bordered"
              disabled={!hasSelectedQueue || !fetch.hasCachedMessages || fetch.isAnyClearActive}
              loading={fetch.isClearing}
              startContent={<Trash2 aria-hidden="true" className="size-4" />}
              onClick={() => void fetch.clearCache()}
            >
              {fetch.isClearing ? 'Clearing...' : 'Clear Cache'}
            </Button>
          </div>
          {fetch.isFetching && (
            <Button
              variant="bordered"
              fullWidth
              disabled={fetch.isCancellingFetch}
              startContent={fetch.isCancellingFetch ? spinning : <X aria-hidden="true" className="size-4" />}
              onClick={() => void fetch.cancelFetch()}
            >
              {fetch.isCancellingFetch ? 'Canceling...' : 'Cancel Fetch'}
            </Button>
          )}
        </div>
      </div>
    </section>
  );
}
