// The queue redrive dialog, loaded on first use from the queue tools menu. It starts an SQS
// message-move task that empties the selected queue (taken as a dead-letter queue) into the queues
// its messages came from or into one chosen queue of the same type, shows a running task with its
// progress and cancels it. An access check estimates from the visible policies whether the identity
// may start, view and cancel the task; it only advises and never blocks the start.
import { useState } from 'react';
import { CircleAlert, RotateCcw, TriangleAlert } from 'lucide-react';
import { cancelMessageMoveTask, startMessageMoveTask } from '../../bridge/commands';
import type { CallerIdentity, MessageMoveTask, QueueRecord } from '../../bridge/records';
import { BoundedText } from '../../components/ui/BoundedText';
import { Button } from '../../components/ui/Button';
import { Dialog, DialogBody, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../components/ui/Dialog';
import { Select } from '../../components/ui/Select';
import { TextField } from '../../components/ui/TextField';
import { refusalMessage } from '../../lib/errors';
import { RedriveAccessPanel } from './RedriveAccessPanel';
import {
  destinationOptions,
  destinationQueues,
  ORIGINAL_DESTINATION,
  parseRate,
  RATE_ERROR,
  RATE_MAX,
  RATE_MIN,
  runningTask,
  taskProgressText,
} from './redriveForm';
import { useMoveTasks } from './useMoveTasks';
import { useRedriveAccess } from './useRedriveAccess';
import { useLatest } from '../../hooks/useLatest';

export interface RedriveDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  sourceQueue: QueueRecord;
  availableQueues: QueueRecord[];
  awsIdentity: CallerIdentity | null;
}

const START_FAILED = 'Failed to start queue redrive.';
const CANCEL_FAILED = 'Failed to cancel queue redrive.';

interface RateInput {
  text: string;
  /** The field holds something the browser could not read as a number (its value then reads empty). */
  unreadable: boolean;
}

function ErrorLine({ text }: { text: string }) {
  return (
    <p role="alert" className="flex items-start gap-2 text-control text-accent-danger">
      <CircleAlert aria-hidden="true" className="mt-0.5 size-4 shrink-0" />
      <span>
        <BoundedText text={text} />
      </span>
    </p>
  );
}

function RunningTaskCard({ task, busy, onCancel }: { task: MessageMoveTask; busy: boolean; onCancel: () => void }) {
  return (
    <section
      aria-label="Redrive in progress"
      className="flex items-center justify-between gap-3 rounded-4 border border-accent-border bg-accent-subtle px-4 py-3"
    >
      <div className="flex min-w-0 flex-col gap-0.5">
        <span className="text-control font-semibold text-foreground">Redrive in progress</span>
        <span className="text-caption text-secondary">{taskProgressText(task)}</span>
      </div>
      {task.task_handle !== null && (
        <Button size="sm" variant="flat" color="danger" disabled={busy} onClick={onCancel}>
          Cancel
        </Button>
      )}
    </section>
  );
}

export default function RedriveDialog({ open, onOpenChange, sourceQueue, availableQueues, awsIdentity }: RedriveDialogProps) {
  const [destinationId, setDestinationId] = useState(ORIGINAL_DESTINATION);
  const [rate, setRate] = useState<RateInput>({ text: '', unreadable: false });
  const [actionError, setActionError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // Each opening starts from a clean form and a fresh access check.
  const [openings, setOpenings] = useState(open ? 1 : 0);
  const [wasOpen, setWasOpen] = useState(open);
  if (wasOpen !== open) {
    setWasOpen(open);
    if (open) {
      setOpenings(openings + 1);
      setDestinationId(ORIGINAL_DESTINATION);
      setRate({ text: '', unreadable: false });
      setActionError(null);
      setBusy(false);
    }
  }
  const openingKey = open ? `${openings}` : null;
  const sessionKey = openingKey === null ? null : JSON.stringify([openingKey, sourceQueue.id]);
  // What a start or a cancel reports is dropped when the dialog has closed or moved on meanwhile.
  const liveSession = useLatest(sessionKey);

  const destinations = destinationQueues(sourceQueue, availableQueues);
  const access = useRedriveAccess({ openingKey, sourceQueue, destinationId, destinationQueues: destinations, awsIdentity });
  const moveTasks = useMoveTasks(sourceQueue.id, sessionKey, access.kind !== 'loading');
  const running = runningTask(moveTasks.tasks);

  const parsedRate = parseRate(rate.text);
  const rateValid = parsedRate.valid && !rate.unreadable;

  /** Runs a start or a cancel: the busy flag while it runs, the task list read again after it. */
  const runAction = async (work: () => Promise<unknown>, fallback: string, step: string) => {
    const session = sessionKey;
    const current = () => liveSession.current === session;
    setBusy(true);
    setActionError(null);
    try {
      await work();
      if (current()) await moveTasks.refresh();
    } catch (refusal) {
      console.error(step, refusal);
      if (current()) setActionError(refusalMessage(refusal, fallback));
    } finally {
      if (current()) setBusy(false);
    }
  };

  const start = () => {
    if (!rateValid || busy) return;
    const destination = destinationId === ORIGINAL_DESTINATION ? undefined : destinationId;
    const perSecond = parsedRate.rate ?? undefined;
    void runAction(() => startMessageMoveTask(sourceQueue.id, destination, perSecond), START_FAILED, 'Failed to start queue redrive:');
  };

  const cancel = (handle: string) => {
    if (busy) return;
    void runAction(() => cancelMessageMoveTask(sourceQueue.id, handle), CANCEL_FAILED, 'Failed to cancel queue redrive:');
  };

  const startDisabled = busy || !rateValid || running !== null || access.kind === 'loading';

  return (
    <Dialog open={open} onOpenChange={onOpenChange} size="2xl">
      <DialogHeader>
        <DialogTitle>Queue Redrive</DialogTitle>
      </DialogHeader>
      <DialogBody className="flex flex-col gap-4">
        <div className="flex items-start gap-3 rounded-4 border border-accent-warning-border bg-accent-warning-muted px-4 py-3">
          <TriangleAlert aria-hidden="true" className="mt-0.5 size-5 shrink-0 text-accent-warning" />
          <DialogDescription className="text-control text-foreground">
            This starts an AWS message-move task for the entire DLQ. Messages already moved are not restored if the task is
            cancelled.
          </DialogDescription>
        </div>
        <Select
          label="Destination"
          ariaLabel="Redrive destination"
          options={destinationOptions(destinations)}
          selectedKey={destinationId}
          onSelectionChange={setDestinationId}
        />
        <div className="flex flex-col gap-1.5">
          <TextField
            label="Messages per second (optional)"
            aria-label="Messages per second"
            type="number"
            inputMode="numeric"
            min={RATE_MIN}
            max={RATE_MAX}
            step={1}
            value={rate.text}
            errorMessage={rateValid ? undefined : RATE_ERROR}
            onChange={(event) =>
              setRate({ text: event.target.value, unreadable: event.target.validity?.badInput === true })
            }
          />
          <p className="text-caption text-tertiary">Leave blank to let AWS choose the movement rate.</p>
        </div>
        <RedriveAccessPanel state={access} />
        {actionError !== null && <ErrorLine text={actionError} />}
        {moveTasks.error !== null && <ErrorLine text={moveTasks.error} />}
        {running !== null && (
          <RunningTaskCard task={running} busy={busy} onCancel={() => running.task_handle !== null && cancel(running.task_handle)} />
        )}
      </DialogBody>
      <DialogFooter>
        <Button variant="bordered" onClick={() => onOpenChange(false)}>
          Close
        </Button>
        <Button
          color="primary"
          loading={busy}
          disabled={startDisabled}
          startContent={<RotateCcw aria-hidden="true" className="size-4" />}
          onClick={start}
        >
          Start queue redrive
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
