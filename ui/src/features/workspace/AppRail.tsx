// The narrow rail at the window's left edge: the two destinations, the connection setup and help.
import type { LucideIcon } from 'lucide-react';
import { CircleHelp, KeyRound, Layers, Settings } from 'lucide-react';
import { openUrl } from '../../bridge/shell';
import { Tooltip } from '../../components/ui/Tooltip';
import { cn } from '../../lib/cn';
import { siteUrl } from '../../lib/site';

export type Destination = 'queues' | 'settings';

export const DOCS_PATH = '/docs';

function RailButton({
  label,
  icon: Icon,
  kind,
  onPress,
}: {
  label: string;
  icon: LucideIcon;
  kind: 'active' | 'inactive' | 'utility';
  onPress(): void;
}) {
  return (
    <Tooltip content={label}>
      <button
        type="button"
        aria-label={label}
        aria-current={kind === 'active' ? 'page' : undefined}
        className={cn('app-rail__button', `app-rail__button--${kind}`)}
        onClick={onPress}
      >
        <Icon aria-hidden="true" className="size-[18px]" />
      </button>
    </Tooltip>
  );
}

export interface AppRailProps {
  activeDestination: Destination;
  onSelectDestination(destination: Destination): void;
  onOpenSetup(): void;
}

export function AppRail({ activeDestination, onSelectDestination, onOpenSetup }: AppRailProps) {
  const destinationKind = (destination: Destination) => (destination === activeDestination ? 'active' : 'inactive');
  // A failure to open the documentation is not reported.
  const openHelp = () => openUrl(siteUrl(DOCS_PATH)).catch(() => undefined);
  return (
    <nav aria-label="App rail" className="app-rail">
      <RailButton label="Queues" icon={Layers} kind={destinationKind('queues')} onPress={() => onSelectDestination('queues')} />
      <RailButton label="AWS credentials" icon={KeyRound} kind="utility" onPress={onOpenSetup} />
      <div className="app-rail__bottom">
        <RailButton label="Help" icon={CircleHelp} kind="utility" onPress={() => void openHelp()} />
        <RailButton
          label="Settings"
          icon={Settings}
          kind={destinationKind('settings')}
          onPress={() => onSelectDestination('settings')}
        />
      </div>
    </nav>
  );
}
