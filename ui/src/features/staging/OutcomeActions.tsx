// Settling a staged action after a run: a send whose outcome stayed unknown is retried (after a
// confirmation, since it may land twice) or dropped with the original kept; a delete still owed
// after a confirmed send is given up. A successful call reads the staged actions again.
import { useCallback, type ReactNode } from 'react';
import { RotateCcw } from 'lucide-react';
import { abandonStagedActionDelete, cancelOutcomeUnknownAction, retryOutcomeUnknownAction } from '../../bridge/commands';
import type { StagedAction } from '../../bridge/records';
import { Button } from '../../components/ui/Button';
import { useConfirmDialog } from '../../components/ui/ConfirmDialog';
import { owesDelete } from './actionTypes';
import { changeThenRefresh } from './useStagingChanges';
import { BoundedText } from '../../components/ui/BoundedText';

export interface OutcomeResolution {
  /** The buttons of one row (none when the action needs no settling). */
  buttonsFor(action: StagedAction): ReactNode;
  /** The retry confirmation dialog, rendered once by the workspace. */
  dialog: ReactNode;
}

export interface OutcomeResolutionArgs {
  onRefreshActions(): void | Promise<void>;
  onActionError(refusal: unknown, fallback: string): void;
}

function RetryQuestion({ action }: { action: StagedAction }) {
  return (
    <div className="flex flex-col gap-2">
      <p>
        <BoundedText
          text={`Ombrel could not confirm whether AWS accepted the send for ${action.message_id}. Retrying sends it again, and if the first send did land, the queue can end up holding two copies.`}
        />
      </p>
      {action.last_reason && (
        <p>
          <BoundedText text={`Last attempt: ${action.last_reason}`} />
        </p>
      )}
      {action.target_queue_url?.endsWith('.fifo') && (
        <p>
          The retry reuses the original deduplication ID, so SQS discards it if it reaches a FIFO queue within five minutes of
          the first send. After that, a second copy can appear.
        </p>
      )}
      <p>Cancelling leaves the action staged. Keep original, on the row itself, discards it and leaves the queue as it stands.</p>
    </div>
  );
}

export function useOutcomeResolution({ onRefreshActions, onActionError }: OutcomeResolutionArgs): OutcomeResolution {
  const { confirm, dialog } = useConfirmDialog();

  const settle = useCallback(
    (run: () => Promise<unknown>, fallback: string) => changeThenRefresh(run, fallback, onActionError, onRefreshActions),
    [onRefreshActions, onActionError],
  );

  const retry = useCallback(
    async (action: StagedAction) => {
      const confirmed = await confirm({
        title: 'Retry this send?',
        icon: <RotateCcw aria-hidden="true" className="size-5 text-accent-warning" />,
        body: <RetryQuestion action={action} />,
        actionLabel: 'Retry Send',
      });
      if (!confirmed) return;
      await settle(() => retryOutcomeUnknownAction(action.id, true), 'Failed to retry staged action');
    },
    [confirm, settle],
  );

  const buttonsFor = (action: StagedAction): ReactNode => {
    if (action.execution_state === 'outcome_unknown') {
      return (
        <>
          <Button size="sm" variant="flat" color="warning" className="action-button-secondary" onClick={() => void retry(action)}>
            Retry (may duplicate)
          </Button>
          <Button
            size="sm"
            variant="light"
            className="action-button-secondary"
            onClick={() => void settle(() => cancelOutcomeUnknownAction(action.id), 'Failed to keep the original message')}
          >
            Keep original
          </Button>
        </>
      );
    }
    if (owesDelete(action)) {
      return (
        <Button
          size="sm"
          variant="light"
          className="action-button-secondary"
          onClick={() => void settle(() => abandonStagedActionDelete(action.id), 'Failed to abandon the pending delete')}
        >
          {action.action_type === 'delete' ? 'Stop trying' : 'Keep the copy'}
        </Button>
      );
    }
    return null;
  };

  return { buttonsFor, dialog };
}
