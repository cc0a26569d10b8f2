// A staging slot for the tests of the screens that read it: nothing staged, and only the
// operations a test gives.
import type { Staging } from './useStaging';

export function stagingWith(patch: Partial<Staging> = {}): Staging {
  return {
    stagedActions: [],
    stagedByMessageId: new Map(),
    stagedCountByQueueId: {},
    refresh: async () => undefined,
    ...patch,
  };
}
