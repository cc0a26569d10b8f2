// What other parts of the page use of the message list.
export type { CacheStatsState } from './useCacheStats';
