// The notice shown while the core brings the message cache up to date at start-up (a new version's
// migrations, then the compaction of the file; or the room of a clear that an earlier run left
// owed): what is happening and how far it has come. Nothing
// is shown on a start without such an update, nor once the core is ready.
import { Card, CardBody } from '../../components/ui/Card';
import { ProgressBar } from '../../components/ui/ProgressBar';
import { Spinner } from '../../components/ui/Spinner';
import { updatePercent, useStartupProgress } from './useStartupProgress';

export const STARTUP_NOTICE_TITLE = 'Updating the message cache';

export function StartupNotice() {
  const progress = useStartupProgress();
  if (!progress || progress.ready || progress.steps === 0) return null;
  return (
    <div className="startup-screen-shell" data-testid="startup-notice">
      <div className="startup-screen-shell__stack items-center">
        <Card className="startup-autoconnect-card">
          <CardBody className="startup-autoconnect-panel">
            <Spinner size="lg" color="primary" label="Updating" />
            <div className="startup-autoconnect-panel__copy" role="status">
              <h1 className="startup-autoconnect-panel__title">{STARTUP_NOTICE_TITLE}…</h1>
              <p className="startup-autoconnect-panel__description">
                Ombrel opens once the cache is up to date; a large cache takes a minute or more.
              </p>
              <p className="startup-autoconnect-panel__description" data-testid="startup-step">
                Step {Math.max(1, progress.step)} of {progress.steps}: {progress.label}
              </p>
            </div>
            {/* A step that cannot count its work (giving room back to the disk) moves instead. */}
            <ProgressBar
              value={progress.step_fraction === null ? null : updatePercent(progress)}
              label="Cache update"
            />
          </CardBody>
        </Card>
      </div>
    </div>
  );
}
