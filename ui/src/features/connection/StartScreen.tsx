// The start screen shown while the page is not connected: the auto-connect card while the saved
// choice is tried, the "Couldn’t connect" card when it failed, and the first-run card otherwise.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ChevronDown, KeyRound, Unplug } from 'lucide-react';
import { Button } from '../../components/ui/Button';
import { Card, CardBody } from '../../components/ui/Card';
import { InlineNotice } from '../../components/ui/InlineNotice';
import { Menu } from '../../components/ui/Menu';
import { Spinner } from '../../components/ui/Spinner';
import { configRegion, connectingHeading, credentialMethodLabel } from './labels';
import { REGIONS, regionInfo } from './regions';
import type { Connection } from './useConnection';

/** How long a start card's setup button shows that the setup is opening. */
export const OPENING_FEEDBACK_MS = 1200;

/** A flag raised by `start` and lowered again `durationMs` later. */
function useBriefFlag(durationMs: number): [boolean, () => void] {
  const [raised, setRaised] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const start = useCallback(() => {
    clearTimeout(timer.current);
    setRaised(true);
    timer.current = setTimeout(() => setRaised(false), durationMs);
  }, [durationMs]);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [raised, start];
}

export interface StartScreenProps {
  connection: Connection;
  onOpenSetup(): void;
}

export function StartScreen({ connection, onOpenSetup }: StartScreenProps) {
  const config = connection.currentAwsConfig;
  let card;
  if (config && connection.isAutoConnecting) {
    card = (
      <Card className="startup-autoconnect-card">
        <CardBody className="startup-autoconnect-panel">
          <Spinner size="lg" color="primary" label="Connecting" />
          <div className="startup-autoconnect-panel__copy">
            <h1 className="startup-autoconnect-panel__title">{connectingHeading(config)}…</h1>
            <p className="startup-autoconnect-panel__description">
              {credentialMethodLabel(config)} · {configRegion(config)}
            </p>
          </div>
          <Button variant="bordered" size="lg" fullWidth onClick={connection.cancelAutoConnect}>
            Cancel
          </Button>
        </CardBody>
      </Card>
    );
  } else if (config) {
    card = <CouldNotConnectCard connection={connection} onOpenSetup={onOpenSetup} />;
  } else {
    card = <FirstRunCard connection={connection} onOpenSetup={onOpenSetup} />;
  }
  return (
    <div className="startup-screen-shell">
      <div className="startup-screen-shell__stack items-center">{card}</div>
    </div>
  );
}

function ConnectionErrorNotice({ error }: { error: string | null }) {
  return error ? <InlineNotice tone="danger" title={error} className="w-full" /> : null;
}

function CouldNotConnectCard({ connection, onOpenSetup }: StartScreenProps) {
  const [opening, startOpening] = useBriefFlag(OPENING_FEEDBACK_MS);
  return (
    <Card className="startup-credentials-card">
      <CardBody className="startup-credentials-panel">
        <div className="startup-credentials-panel__icon">
          <Unplug aria-hidden="true" size={22} />
        </div>
        <div className="startup-credentials-panel__header">
          <h1 className="startup-credentials-panel__title">Couldn’t connect</h1>
          <p className="startup-credentials-panel__description">
            Ombrel couldn’t reach your saved target. Check your network and credentials, then try again.
          </p>
        </div>
        <ConnectionErrorNotice error={connection.connectionError} />
        <div className="startup-credentials-panel__actions">
          <Button color="primary" size="lg" fullWidth onClick={() => void connection.retrySavedCredentials()}>
            Try again
          </Button>
          <Button
            variant="bordered"
            size="lg"
            fullWidth
            disabled={opening}
            onClick={() => {
              startOpening();
              onOpenSetup();
            }}
          >
            {opening ? 'Opening setup wizard…' : 'Choose a different target'}
          </Button>
        </div>
      </CardBody>
    </Card>
  );
}

function FirstRunCard({ connection, onOpenSetup }: StartScreenProps) {
  const [opening, startOpening] = useBriefFlag(OPENING_FEEDBACK_MS);
  const region = regionInfo(connection.currentRegion);
  return (
    <Card className="startup-credentials-card">
      <CardBody className="startup-credentials-panel">
        <div className="startup-credentials-panel__header">
          <h1 className="startup-credentials-panel__title startup-credentials-panel__title--brand">Ombrel</h1>
          <p className="startup-credentials-panel__description">
            Configure an AWS account or compatible endpoint to start viewing and managing SQS queues.
          </p>
        </div>
        <ConnectionErrorNotice error={connection.connectionError} />
        <div className="flex w-full flex-col gap-1.5">
          <span className="text-caption text-tertiary uppercase">Region</span>
          <Menu
            label="Region selection"
            className="max-h-[400px] overflow-y-auto"
            onAction={(id) => void connection.setCurrentRegion(id)}
            sections={[
              {
                items: REGIONS.map((option) => ({
                  key: option.id,
                  label: option.name,
                  icon: <span aria-hidden="true">{option.flag}</span>,
                })),
              },
            ]}
            trigger={
              <Button
                variant="bordered"
                fullWidth
                className="justify-between"
                endContent={<ChevronDown aria-hidden="true" className="size-4 text-muted" />}
              >
                <span className="flex min-w-0 items-center gap-2">
                  <span aria-hidden="true">{region.flag}</span>
                  <span className="truncate">
                    {region.name} ({region.id})
                  </span>
                </span>
              </Button>
            }
          />
        </div>
        <div className="startup-credentials-panel__actions">
          <Button
            color={opening ? 'success' : 'primary'}
            size="lg"
            fullWidth
            startContent={<KeyRound aria-hidden="true" className="size-4" />}
            onClick={() => {
              startOpening();
              onOpenSetup();
            }}
          >
            {opening ? 'Opening Setup Wizard...' : 'Set Up AWS Credentials'}
          </Button>
        </div>
      </CardBody>
    </Card>
  );
}
