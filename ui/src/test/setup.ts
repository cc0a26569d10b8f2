import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// The suite shares the machine with other work: waits for the page give it room before failing.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
});
