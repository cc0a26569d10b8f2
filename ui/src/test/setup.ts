import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// The default of one second for findBy/waitFor is too short on a busy machine, where a whole
// component tree renders slowly; a real fault still fails, only later.
configure({ asyncUtilTimeout: 5_000 });

afterEach(() => {
  cleanup();
});
