// The update dialog: one modal whose content follows the update status; open whenever the status
// is not "idle". Versions come from the update service and are shown as text only.
import { Download, X } from 'lucide-react';
import { Button } from '../../components/ui/Button';
import { Dialog, DialogBody, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../components/ui/Dialog';
import { ProgressBar } from '../../components/ui/ProgressBar';
import { Spinner } from '../../components/ui/Spinner';
import { formatBytes } from '../../lib/format';
import { downloadPercent, type UpdateStatus } from './updateController';

export interface UpdateDialogProps {
  status: UpdateStatus;
  onInstall: () => void;
  onLater: () => void;
  onTryAgain: () => void;
  onClose: () => void;
  /** Escape or a click outside the dialog. */
  onDismiss: () => void;
}

/** The caption under the download's progress bar: "50% · 1.43 MB of 2.86 MB". */
export function downloadCaption(percent: number, downloaded: number, total: number | null): string {
  return `${percent}% · ${formatBytes(downloaded)} of ${formatBytes(total ?? 0)}`;
}

export function UpdateDialog({ status, onInstall, onLater, onTryAgain, onClose, onDismiss }: UpdateDialogProps) {
  const hasBody = status.kind !== 'current' && status.kind !== 'error' && status.kind !== 'idle';
  // Statuses without a body have nothing to describe the dialog with.
  const describedBy = hasBody ? {} : { 'aria-describedby': undefined };
  return (
    <Dialog
      open={status.kind !== 'idle'}
      onOpenChange={(open) => !open && onDismiss()}
      className="workspace-card"
      {...describedBy}
    >
      {status.kind !== 'idle' && (
        <>
          <DialogHeader>
            <div className="flex min-w-0 items-center gap-3">
              <Download aria-hidden="true" className="size-5 shrink-0 text-secondary" />
              <DialogTitle className="font-semibold">{title(status)}</DialogTitle>
            </div>
            {status.kind === 'current' && (
              <Button variant="light" size="sm" iconOnly aria-label="Close update status" onClick={onClose}>
                <X aria-hidden="true" className="size-4" />
              </Button>
            )}
          </DialogHeader>
          <UpdateBody status={status} />
          {status.kind === 'available' && (
            <ChoiceFooter dismiss={['Later', onLater]} proceed={['Install update', onInstall]} />
          )}
          {status.kind === 'error' && <ChoiceFooter dismiss={['Close', onClose]} proceed={['Try again', onTryAgain]} />}
        </>
      )}
    </Dialog>
  );
}

function title(status: Exclude<UpdateStatus, { kind: 'idle' }>): string {
  switch (status.kind) {
    case 'checking':
      return 'Checking for updates…';
    case 'available':
      return `Ombrel ${status.update.version} is available`;
    case 'downloading':
      return 'Downloading update…';
    case 'installing':
      return 'Installing update…';
    case 'current':
      return `Ombrel ${status.version} is up to date.`;
    case 'error':
      return status.message;
  }
}

function UpdateBody({ status }: { status: UpdateStatus }) {
  switch (status.kind) {
    case 'checking':
      return <WorkingBody label="Checking for updates" caption="Checking for updates…" />;
    case 'available':
      return (
        <DialogBody>
          <DialogDescription className="text-control text-foreground">
            Ombrel {status.update.currentVersion} is ready to update to {status.update.version}.
          </DialogDescription>
        </DialogBody>
      );
    case 'downloading': {
      const percent = downloadPercent(status.downloaded, status.total);
      if (percent === null) return <WorkingBody label="Downloading update" caption="Downloading update…" />;
      return (
        <DialogBody className="flex flex-col gap-2">
          <ProgressBar label="Update download progress" value={percent} />
          <Caption text={downloadCaption(percent, status.downloaded, status.total)} />
        </DialogBody>
      );
    }
    case 'installing':
      return <WorkingBody label="Installing update" caption="Installing update…" />;
    default:
      return null;
  }
}

type Choice = readonly [label: string, onClick: () => void];

/** The footer's two buttons: the way out (bordered) and the way on (primary). */
function ChoiceFooter({ dismiss, proceed }: { dismiss: Choice; proceed: Choice }) {
  return (
    <DialogFooter>
      <Button variant="bordered" onClick={dismiss[1]}>
        {dismiss[0]}
      </Button>
      <Button color="primary" onClick={proceed[1]}>
        {proceed[0]}
      </Button>
    </DialogFooter>
  );
}

/** A spinner with its caption, for work whose end cannot be foreseen. */
function WorkingBody({ label, caption }: { label: string; caption: string }) {
  return (
    <DialogBody className="flex items-center gap-3">
      <Spinner color="primary" label={label} />
      <Caption text={caption} />
    </DialogBody>
  );
}

/** The body's caption, announced politely to assistive technology. */
function Caption({ text }: { text: string }) {
  return (
    <DialogDescription asChild className="text-caption text-secondary">
      <p aria-live="polite">{text}</p>
    </DialogDescription>
  );
}
