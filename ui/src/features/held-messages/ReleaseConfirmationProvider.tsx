// The page's outermost layer: it follows the held status, asks for release confirmations on behalf
// of the screens, shows the release while it runs, and turns the window's close request and the
// menu's Quit into the quit flow. A quit's or relaunch's dialog follows that leave alone
// ("leave-progress": what it waits for, its own release) and stays until the program has ended;
// another command's release ending meanwhile does not close it. A leave that asked nothing (nothing
// was held) opens that dialog at its first report, so that the window says what it waits for too. Outside the desktop shell it keeps
// nothing held and intercepts nothing.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { TriangleAlert } from 'lucide-react';
import { leaveApp } from '../../bridge/commands';
import { CLOSE_REQUESTED_EVENT, LEAVE_PROGRESS_EVENT, MENU_COMMAND_EVENT } from '../../bridge/events';
import type { CleanupAction, LeaveProgress, ReleaseConfirmation, ReleaseProgress } from '../../bridge/records';
import { isInsideShell } from '../../bridge/transport';
import { Button } from '../../components/ui/Button';
import { Dialog, DialogBody, DialogDescription, DialogFooter, DialogTitle } from '../../components/ui/Dialog';
import { ProgressBar } from '../../components/ui/ProgressBar';
import { useEventSubscription } from '../../hooks/useEventSubscription';
import {
  HeldStatusContext,
  ReleaseConfirmationContext,
  type ReleaseAnswer,
  type ReleaseConfirmationApi,
} from './releaseContext';
import {
  leaveCaption,
  leavePercent,
  leaveTitle,
  leavesTheProgram,
  readLeaveProgress,
  releaseFinished,
  releasePercent,
  releaseProgressCaption,
  releaseQuestion,
  stagedActionsCaption,
} from './releaseText';
import { useHeldTracker } from './useHeldStatus';
import { releaseConfirmationFor } from './useReleaseConfirmation';

const NOTHING_HELD: ReleaseConfirmation = {
  required: false,
  held_message_count: 0,
  held_queue_count: 0,
  staged_action_count: 0,
};

/** The one confirmation on screen: waiting for the user, or (started) showing the release. */
interface PendingConfirmation {
  action: CleanupAction;
  confirmation: ReleaseConfirmation;
  answer: (answer: ReleaseAnswer) => void;
  started: boolean;
  progress: ReleaseProgress | null;
  /** For a quit or relaunch: what the leave waits for, as it last said. */
  leave: LeaveProgress | null;
}

export function ReleaseConfirmationProvider({ children }: { children: ReactNode }) {
  const insideShell = isInsideShell();
  const [pending, setPendingState] = useState<PendingConfirmation | null>(null);
  // The handlers read the confirmation as it is now, not as it was at their last render.
  const current = useRef<PendingConfirmation | null>(null);
  const setPending = useCallback((next: PendingConfirmation | null) => {
    current.current = next;
    setPendingState(next);
  }, []);

  const onProgress = useCallback(
    (progress: ReleaseProgress) => {
      const shown = current.current;
      // A leave's dialog follows the leave's own reports, not every release's.
      if (!shown?.started || leavesTheProgram(shown.action)) return;
      setPending(releaseFinished(progress) ? null : { ...shown, progress });
    },
    [setPending],
  );
  const held = useHeldTracker(insideShell, onProgress);

  // The quit or relaunch last let go without a question: its leave's reports open its dialog.
  const unasked = useRef<CleanupAction | null>(null);

  useEventSubscription<unknown>(
    LEAVE_PROGRESS_EVENT,
    (payload) => {
      const shown = current.current;
      const leave = readLeaveProgress(payload);
      if (!leave) return;
      if (shown?.started && leavesTheProgram(shown.action)) {
        setPending({ ...shown, leave });
        return;
      }
      const action = unasked.current;
      if (!action) return;
      // The leave goes on whatever is on screen: a question still open is answered, as a newer one does.
      if (shown && !shown.started) shown.answer('declined');
      setPending({ action, confirmation: NOTHING_HELD, answer: () => undefined, started: true, progress: null, leave });
    },
    'Failed to follow the quit:',
    insideShell,
  );

  const request = useCallback(
    async (action: CleanupAction): Promise<ReleaseAnswer> => {
      const confirmation = await releaseConfirmationFor(action);
      if (leavesTheProgram(action)) unasked.current = confirmation ? null : action;
      if (!confirmation) return 'not_needed';
      return new Promise<ReleaseAnswer>((answer) => {
        const previous = current.current;
        if (previous && !previous.started) previous.answer('declined');
        setPending({ action, confirmation, answer, started: false, progress: null, leave: null });
      });
    },
    [setPending],
  );

  const confirm = useCallback(() => {
    const shown = current.current;
    if (!shown || shown.started) return;
    setPending({ ...shown, started: true, progress: null, leave: null });
    shown.answer('confirmed');
  }, [setPending]);

  const decline = useCallback(() => {
    const shown = current.current;
    if (!shown || shown.started) return;
    setPending(null);
    shown.answer('declined');
  }, [setPending]);

  const reportRefused = useCallback(() => {
    if (current.current?.started) setPending(null);
  }, [setPending]);

  // A question still open when the page goes away is answered, so that no caller waits forever.
  useEffect(
    () => () => {
      const shown = current.current;
      if (shown && !shown.started) shown.answer('declined');
    },
    [],
  );

  const quitting = useRef(false);
  const quit = useCallback(async () => {
    if (quitting.current) return;
    quitting.current = true;
    try {
      if ((await request({ kind: 'close_app' })) === 'declined') return;
      try {
        await leaveApp('quit');
      } catch (refusal) {
        console.error('Failed to quit:', refusal);
        reportRefused();
      }
    } finally {
      quitting.current = false;
    }
  }, [request, reportRefused]);

  useEventSubscription<unknown>(CLOSE_REQUESTED_EVENT, () => void quit(), 'Failed to intercept window close:', insideShell);
  useEventSubscription<unknown>(
    MENU_COMMAND_EVENT,
    (id) => {
      if (id === 'quit') void quit();
    },
    'Failed to register quit menu listener:',
    insideShell,
  );

  const api = useMemo<ReleaseConfirmationApi>(() => ({ request, reportRefused }), [request, reportRefused]);

  return (
    <ReleaseConfirmationContext value={api}>
      <HeldStatusContext value={held}>
        {children}
        <ReleaseDialog pending={pending} onConfirm={confirm} onDecline={decline} />
      </HeldStatusContext>
    </ReleaseConfirmationContext>
  );
}

function ReleaseDialog({
  pending,
  onConfirm,
  onDecline,
}: {
  pending: PendingConfirmation | null;
  onConfirm: () => void;
  onDecline: () => void;
}) {
  const started = pending?.started === true;
  const question = pending && releaseQuestion(pending.action, pending.confirmation);
  const title =
    pending && started && leavesTheProgram(pending.action) && pending.confirmation.held_message_count === 0
      ? leaveTitle(pending.action)
      : question?.title;
  return (
    <Dialog
      open={pending !== null}
      onOpenChange={(open) => !open && onDecline()}
      dismissible={!started}
      className="workspace-card"
    >
      {pending && question && (
        <>
          <div className="workspace-section-header justify-start">
            <TriangleAlert aria-hidden="true" className="size-5 shrink-0 text-accent-warning" />
            <DialogTitle className="font-semibold">{title}</DialogTitle>
          </div>
          {started ? (
            <ReleaseProgressBody pending={pending} />
          ) : (
            <>
              <QuestionBody pending={pending} message={question.message} />
              <DialogFooter>
                <Button variant="bordered" onClick={onDecline}>
                  Cancel
                </Button>
                <Button color="primary" onClick={onConfirm}>
                  {question.okLabel}
                </Button>
              </DialogFooter>
            </>
          )}
        </>
      )}
    </Dialog>
  );
}

function QuestionBody({ pending, message }: { pending: PendingConfirmation; message: string }) {
  const staged = stagedActionsCaption(pending.confirmation.staged_action_count);
  return (
    <DialogBody className="flex flex-col gap-2 pt-4">
      <DialogDescription className="text-control text-foreground">
        {message}
      </DialogDescription>
      {staged && <p className="text-caption text-secondary">{staged}</p>}
      <p className="text-caption text-secondary">Nothing is deleted from SQS.</p>
    </DialogBody>
  );
}

function ReleaseProgressBody({ pending }: { pending: PendingConfirmation }) {
  const heldCount = pending.confirmation.held_message_count;
  const leaving = leavesTheProgram(pending.action);
  const progress = leaving ? (pending.leave?.release ?? null) : pending.progress;
  const caption = leaving
    ? leaveCaption(pending.action, pending.leave, heldCount)
    : releaseProgressCaption(progress, heldCount);
  return (
    <DialogBody className="flex flex-col gap-2 pt-4">
      <ProgressBar
        label="Message release progress"
        value={leaving ? leavePercent(pending.leave, heldCount) : releasePercent(progress, heldCount)}
      />
      <DialogDescription asChild className="text-caption text-secondary">
        <p aria-live="polite">{caption}</p>
      </DialogDescription>
    </DialogBody>
  );
}
