// The texts and numbers of the release dialog, for each cleanup action and for a running release.
import type { CleanupAction, LeaveProgress, LeaveStage, ReleaseConfirmation, ReleaseProgress } from '../../bridge/records';
import { counted } from '../../lib/format';

export interface ReleaseQuestion {
  title: string;
  message: string;
  okLabel: string;
}

/** The question's title, text and confirm label for one cleanup action. */
export function releaseQuestion(action: CleanupAction, confirmation: ReleaseConfirmation): ReleaseQuestion {
  const messages = counted(confirmation.held_message_count, 'message', 'messages');
  const queues = counted(confirmation.held_queue_count, 'queue', 'queues');
  switch (action.kind) {
    case 'close_app':
      return {
        title: 'Release messages before quitting',
        message: `Ombrel is holding ${messages} across ${queues}. Quitting releases them so other consumers can receive them immediately.`,
        okLabel: 'Release and quit',
      };
    case 'relaunch_app':
      return {
        title: 'Release messages before restarting',
        message: `Ombrel is holding ${messages} across ${queues}. Restarting releases them so other consumers can receive them immediately.`,
        okLabel: 'Release and restart',
      };
    case 'switch_identity':
      return {
        title: 'Release messages before switching',
        message: `Ombrel is holding ${messages} across ${queues}. Switching releases them with the current AWS identity first.`,
        okLabel: 'Release and switch',
      };
    case 'clear_queue_cache':
      return {
        title: 'Release messages and clear cache',
        message: `Ombrel is holding ${messages} for this queue. Clearing releases them so other consumers can receive them immediately, and removes the local copy.`,
        okLabel: 'Release and clear',
      };
  }
}

/** The caption on staged actions that outlive the release, or null when there are none. */
export function stagedActionsCaption(stagedActionCount: number): string | null {
  if (stagedActionCount <= 0) return null;
  return `${counted(stagedActionCount, 'staged action', 'staged actions')} will remain saved locally. Publishing them needs those messages fetched again.`;
}

/** A release has ended once every message is either released or given up. */
export const releaseFinished = (progress: ReleaseProgress) => progress.released + progress.failed >= progress.total;

/** The total a running release counts towards: its latest report's, else the held count asked about. */
const totalOf = (progress: ReleaseProgress | null, heldMessageCount: number) => progress?.total ?? heldMessageCount;

/** The share done, in whole per cent; nothing to release counts as done. */
export function releasePercent(progress: ReleaseProgress | null, heldMessageCount: number): number {
  const total = totalOf(progress, heldMessageCount);
  if (total <= 0) return 100;
  const done = progress ? progress.released + progress.failed : 0;
  return Math.round((done / total) * 100);
}

/** "Released 8 of 10 messages · 2 messages could not be released". */
export function releaseProgressCaption(progress: ReleaseProgress | null, heldMessageCount: number): string {
  const released = progress?.released ?? 0;
  const total = totalOf(progress, heldMessageCount);
  const caption = `Released ${released.toLocaleString()} of ${total.toLocaleString()} messages`;
  const failed = progress?.failed ?? 0;
  return failed > 0 ? `${caption} · ${counted(failed, 'message', 'messages')} could not be released` : caption;
}

/** A progress payload as the core sends it, or undefined when it is not one. */
export function readProgress(value: unknown): ReleaseProgress | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const { released, failed, total } = value as Record<string, unknown>;
  if (typeof released !== 'number' || typeof failed !== 'number' || typeof total !== 'number') return undefined;
  return { released, failed, total };
}

/** Whether the action leaves the program: its dialog follows the leave until the program has ended. */
export const leavesTheProgram = (action: CleanupAction) => action.kind === 'close_app' || action.kind === 'relaunch_app';

/**
 * What a quit or relaunch waits for, under its progress bar: the work that must end before its
 * release begins, then its own release, then the leave itself.
 */
export function leaveCaption(action: CleanupAction, leave: LeaveProgress | null, heldMessageCount: number): string {
  const leaving = action.kind === 'relaunch_app' ? 'restarting' : 'quitting';
  // With nothing held when the leave began, what it waits for comes before the leave itself.
  const releasing =
    heldMessageCount > 0 ? `releasing ${counted(heldMessageCount, 'message', 'messages')}` : leaving;
  switch (leave?.stage) {
    case 'publish_runs':
      return `Waiting for the publish run under way to end before ${releasing}`;
    case 'fetches':
      return `Waiting for the receive in flight to end before ${releasing}`;
    case 'earlier_release':
      return `Waiting for another release under way to end before ${releasing}`;
    case 'leaving': {
      const ending = action.kind === 'relaunch_app' ? 'Restarting…' : 'Quitting…';
      if (!releasesAny(leave, heldMessageCount)) return ending;
      return `${releaseProgressCaption(leave.release, heldMessageCount)} · ${ending}`;
    }
    default:
      return releaseProgressCaption(leave?.release ?? null, heldMessageCount);
  }
}

/** Whether the leave has messages to release: held when it began, or its own release counts some. */
const releasesAny = (leave: LeaveProgress | null, heldMessageCount: number) =>
  totalOf(leave?.release ?? null, heldMessageCount) > 0;

/** The leave's bar: its release's share, or a moving bar while it has nothing to count. */
export function leavePercent(leave: LeaveProgress | null, heldMessageCount: number): number | null {
  if (!releasesAny(leave, heldMessageCount)) return null;
  return releasePercent(leave?.release ?? null, heldMessageCount);
}

/** The title of a leave's dialog when no question was asked (nothing was held). */
export const leaveTitle = (action: CleanupAction) => (action.kind === 'relaunch_app' ? 'Restarting' : 'Quitting');

const LEAVE_STAGES: readonly LeaveStage[] = ['publish_runs', 'fetches', 'earlier_release', 'release', 'leaving'];

/** A "leave-progress" payload as the core sends it, or undefined when it is not one. */
export function readLeaveProgress(value: unknown): LeaveProgress | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const { stage, release } = value as Record<string, unknown>;
  if (!LEAVE_STAGES.includes(stage as LeaveStage)) return undefined;
  const progress = release === null ? null : readProgress(release);
  if (progress === undefined) return undefined;
  return { stage: stage as LeaveStage, release: progress };
}
