// What the other features use of the message list.
export type { CacheStatsState } from './useCacheStats';
