// Shapes of the cache statistics state and of the release confirmation's answer, as the message
// list and the release feature export them. Kept here until those features land beside this one.
import type { CacheStats } from '../../bridge/records';

export interface CacheStatsState {
  stats: CacheStats | null;
  reload(queueId?: string): Promise<void>;
  setCleared(): void;
  forget(): void;
}

export type ReleaseAnswer = 'confirmed' | 'declined' | 'not_needed';
