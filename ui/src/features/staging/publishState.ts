// What the publish dialog derives from a run's summary and from its progress events.
import type { PublishProgress, PublishSummary } from '../../bridge/records';
import { counted } from '../../lib/format';

export type PublishStatus = 'success' | 'partial' | 'failed';

/** "failed" when nothing succeeded and something failed, "partial" when both, else "success". */
export function publishStatus(result: Pick<PublishSummary, 'success' | 'failed'>): PublishStatus {
  if (result.failed > 0) return result.success > 0 ? 'partial' : 'failed';
  return 'success';
}

/** The whole percentage of the run's actions started; 0 while the run has no actions. */
export function progressPercent(progress: Pick<PublishProgress, 'completed' | 'total'>): number {
  if (!(progress.total > 0)) return 0;
  return Math.round((progress.completed / progress.total) * 100);
}

export const publishedHeading = (success: number) => `${counted(success, 'message', 'messages')} published`;

export const failedLinkName = (failed: number) =>
  `View ${counted(failed, 'failed message', 'failed messages')} in staged actions`;
