// Asking before giving up held messages. Until the in-page release dialog exists, the question is
// put in the native confirmation box; the answer has the same three forms either way.
import { getReleaseConfirmation } from '../../bridge/commands';
import type { CleanupAction, ReleaseConfirmation } from '../../bridge/records';
import { requestConfirmation } from '../../lib/confirm';

export type ReleaseAnswer = 'confirmed' | 'declined' | 'not_needed';

const counted = (count: number, one: string, many: string) => `${count.toLocaleString()} ${count === 1 ? one : many}`;

/** The question's title, text and confirm label for one cleanup action. */
export function releaseQuestion(action: CleanupAction, confirmation: ReleaseConfirmation) {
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

/**
 * Asks whether the held messages may be released for `action`. A failed check, or nothing held,
 * answers "not_needed" without asking.
 */
export async function requestReleaseConfirmation(action: CleanupAction): Promise<ReleaseAnswer> {
  let confirmation: ReleaseConfirmation;
  try {
    confirmation = await getReleaseConfirmation(action);
  } catch (refusal) {
    console.error('Failed to check for in-flight messages:', refusal);
    return 'not_needed';
  }
  if (confirmation?.required !== true) return 'not_needed';
  const question = releaseQuestion(action, confirmation);
  const confirmed = await requestConfirmation(question.message, { title: question.title, okLabel: question.okLabel });
  return confirmed ? 'confirmed' : 'declined';
}

const RELEASE_CONFIRMATION = { request: requestReleaseConfirmation };

export function useReleaseConfirmation(): { request(action: CleanupAction): Promise<ReleaseAnswer> } {
  return RELEASE_CONFIRMATION;
}
