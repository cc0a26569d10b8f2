// The workspace's fetch controls: the fetch and its cancel (useFetchRun), the live tail
// (useLiveTail) and cache clearing (useCacheClearing), with the count and the visibility that the
// fetch settings keep above the workspace.
import type { CleanupAction, QueueRecord } from '../../bridge/records';
import type { ToastControls } from '../../hooks/useToast';
import type { Connection } from '../connection';
import type { CacheStatsState } from '../messages';
import type { ReleaseAnswer } from '../held-messages';
import { useCacheClearing, type CacheClearing } from './useCacheClearing';
import { useFetchRun, type FetchRun } from './useFetchRun';
import type { FetchSettings } from './useFetchSettings';
import { useLiveTail, type LiveTail } from './useLiveTail';

export interface FetchControls extends FetchRun, LiveTail, CacheClearing {
  fetchCount: number;
  setFetchCount(n: number): void;
  visibilityTimeout: number;
  setVisibilityTimeout(m: number): void;
  /** Also the "refresh-messages" menu command. */
  fetchSelected(): Promise<void>;
}

export interface FetchControlsArgs {
  selectedQueue: QueueRecord | null;
  /** The count, the visibility and the tailed queue, which outlive the workspace. */
  settings: FetchSettings;
  connection: Connection;
  cacheStats: CacheStatsState;
  requestRelease(action: CleanupAction): Promise<ReleaseAnswer>;
  /** A release the user confirmed was refused: the release dialog leaves its progress view. */
  reportReleaseRefused?(): void;
  /** Messages of the queue changed: scroll the list to the top, query again, reload statistics. */
  onQueueRefreshed(queueId: string): void | Promise<void>;
  /**
   * The queue's cache was emptied (statistics are already set to none): refresh the list, close
   * the open message, empty the selection, forget manual retrieval results.
   */
  onCacheCleared(queueId: string): void;
  toast: Pick<ToastControls, 'showToast' | 'showCommandError'>;
}

export function useFetchControls(args: FetchControlsArgs): FetchControls {
  const { settings } = args;
  const { fetchCount, setFetchCount, visibilityTimeout, setVisibilityTimeout } = settings;
  const clearing = useCacheClearing(args);
  const run = useFetchRun({ ...args, fetchCount, visibilityTimeout, isClearing: clearing.isClearing });
  const tail = useLiveTail(args);
  return { fetchCount, setFetchCount, visibilityTimeout, setVisibilityTimeout, ...run, ...tail, ...clearing };
}
