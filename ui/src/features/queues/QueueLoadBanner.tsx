// The banner that explains what failed while the queues loaded, with Retry and the raw details.
import { useState } from 'react';
import { CircleAlert, Clock, Copy, Lock, Search, WifiOff, type LucideIcon } from 'lucide-react';
import { BoundedText } from '../../components/ui/BoundedText';
import { Button } from '../../components/ui/Button';
import { DetailsToggle } from '../../components/ui/DetailsToggle';
import { useCopy } from '../../hooks/useCopy';
import type { LoadBanner, LoadBannerIcon } from './loadBanner';

export const BANNER_ICONS: Record<LoadBannerIcon, LucideIcon> = {
  lock: Lock,
  search: Search,
  clock: Clock,
  network: WifiOff,
  alert: CircleAlert,
};

const NAMES_SHOWN = 2;

export function QueueLoadBanner({ banner, onRetry }: { banner: LoadBanner; onRetry(): void }) {
  const [expanded, setExpanded] = useState(false);
  const { copy } = useCopy();
  const Icon = BANNER_ICONS[banner.icon];
  const hidden = banner.affectedQueueNames.length - NAMES_SHOWN;
  return (
    <div className="queue-load-banner" role="status" data-icon={banner.icon}>
      <Icon aria-hidden="true" className="queue-load-banner__icon" />
      <div className="queue-load-banner__content">
        <p className="queue-load-banner__title">{banner.title}</p>
        <p className="queue-load-banner__guidance">{banner.guidance}</p>
        <div className="queue-load-banner__actions">
          <Button size="sm" variant="bordered" aria-label="Retry queue loading" onClick={onRetry}>
            Retry
          </Button>
          <DetailsToggle className="queue-load-banner__toggle" expanded={expanded} onToggle={() => setExpanded((open) => !open)} />
        </div>
        {expanded && (
          <>
            <div className="queue-load-banner__details">
              {banner.detailLines.map((line) => (
                <div key={line}>{line}</div>
              ))}
              {banner.affectedQueueNames.length > 0 && (
                <div className="queue-load-banner__queues">
                  {banner.affectedQueueNames.slice(0, NAMES_SHOWN).map((name, index) => (
                    <div key={`${index}:${name}`}>
                      <BoundedText text={name} />
                    </div>
                  ))}
                  {hidden > 0 && <div>{`+${hidden} more affected ${hidden === 1 ? 'queue' : 'queues'}`}</div>}
                </div>
              )}
            </div>
            <button
              type="button"
              className="queue-load-banner__copy"
              onClick={() => void copy('queue-load-error', banner.rawText)}
            >
              <Copy aria-hidden="true" className="size-3.5" />
              Copy full error
            </button>
          </>
        )}
      </div>
    </div>
  );
}
