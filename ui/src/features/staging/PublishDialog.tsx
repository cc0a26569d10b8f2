// The publish dialog: confirms the run with the staged actions counted by type, follows its
// progress, then shows how many messages were published and how many failed.
import { Check, CircleAlert, Send, X } from 'lucide-react';
import type { StagedAction } from '../../bridge/records';
import { Button } from '../../components/ui/Button';
import { Dialog, DialogBody, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../components/ui/Dialog';
import { InlineNotice } from '../../components/ui/InlineNotice';
import { ProgressBar } from '../../components/ui/ProgressBar';
import { cn } from '../../lib/cn';
import { StagedTypeSummary } from './StagedTypeSummary';
import { failedLinkName, publishedHeading, publishStatus, type PublishStatus } from './publishState';
import type { PublishDialogState } from './usePublishDialog';

export interface PublishDialogProps {
  publish: PublishDialogState;
  /** The selected queue's staged actions, in every state. */
  stagedActions: readonly StagedAction[];
}

const BADGE: Record<PublishStatus, { className: string; Icon: typeof Check }> = {
  success: { className: 'border-accent-success-border bg-accent-success-muted text-accent-success', Icon: Check },
  partial: { className: 'border-accent-warning-border bg-accent-warning-muted text-accent-warning', Icon: CircleAlert },
  failed: { className: 'border-accent-danger-border bg-accent-danger-muted text-accent-danger', Icon: X },
};

export function PublishDialog({ publish, stagedActions }: PublishDialogProps) {
  const { result } = publish;
  return (
    <Dialog
      open={publish.isOpen}
      onOpenChange={(open) => !open && publish.close()}
      className={cn('workspace-card', result && 'max-w-[360px]')}
      // The results view describes itself through its heading.
      {...(result ? { 'aria-describedby': undefined } : {})}
    >
      {result ? <ResultsView publish={publish} /> : <ConfirmView publish={publish} actions={stagedActions} />}
    </Dialog>
  );
}

function ConfirmView({ publish, actions }: { publish: PublishDialogState; actions: readonly StagedAction[] }) {
  return (
    <>
      <DialogHeader className="workspace-section-header justify-start">
        <Send aria-hidden="true" className="size-4 text-accent" />
        <DialogTitle className="font-semibold">Publish Staged Actions</DialogTitle>
      </DialogHeader>
      <DialogBody className="flex flex-col gap-3 pt-4">
        {publish.isPublishing ? (
          <div className="flex flex-col gap-3 py-2">
            <DialogDescription className="text-center">Publishing staged actions...</DialogDescription>
            <ProgressBar value={publish.progress} label="Publish progress" />
          </div>
        ) : (
          <>
            <DialogDescription>
              Messages are re-validated at execution time. Invalid destructive actions fail with a reason.
            </DialogDescription>
            <StagedTypeSummary actions={actions} className="surface-card flex flex-col gap-2 text-control text-foreground" />
          </>
        )}
        {publish.errorText !== null && <InlineNotice tone="danger" role="alert" title={publish.errorText} />}
      </DialogBody>
      {!publish.isPublishing && (
        <DialogFooter>
          <Button variant="bordered" onClick={publish.close}>
            Cancel
          </Button>
          <Button color="primary" startContent={<Send aria-hidden="true" className="size-4" />} onClick={() => void publish.publish()}>
            {`Publish ${actions.length.toLocaleString()} Actions`}
          </Button>
        </DialogFooter>
      )}
    </>
  );
}

function ResultsView({ publish }: { publish: PublishDialogState }) {
  const result = publish.result!;
  const status = publishStatus(result);
  const { className, Icon } = BADGE[status];
  return (
    <>
      <DialogTitle className="sr-only">Publish Results</DialogTitle>
      <DialogBody className="flex flex-col items-center gap-3 pt-6 text-center">
        <div data-publish-status={status} className={cn('flex size-12 items-center justify-center rounded-full border', className)}>
          <Icon aria-hidden="true" className="size-6" />
        </div>
        <h3 className="text-heading font-semibold text-foreground">{publishedHeading(result.success)}</h3>
        {result.failed === 0 ? (
          <p className="text-control text-secondary">{`${result.failed.toLocaleString()} failed`}</p>
        ) : (
          <button
            type="button"
            aria-label={failedLinkName(result.failed)}
            className="cursor-pointer text-control text-accent-danger hover:underline"
            onClick={publish.close}
          >
            {`${result.failed.toLocaleString()} failed`}
          </button>
        )}
      </DialogBody>
      <DialogFooter>
        <Button color="primary" fullWidth onClick={publish.close}>
          Done
        </Button>
      </DialogFooter>
    </>
  );
}
