// The page tests' common set-up: a fresh mock bridge for every test of a file.
import { afterEach, beforeAll, beforeEach, vi } from 'vitest';
import { installMockBridge, type MockBridge, type MockScenario } from '../bridge/mock';
import { installPopupPolyfills } from './connectionFixtures';

/**
 * Gives every test of the file a fresh mock bridge playing `scenario`, and the popup polyfills;
 * the returned function answers the current test's bridge. (test/setup.ts cleans up the render.)
 */
export function mockBridgePerTest(scenario: MockScenario = {}): () => MockBridge {
  let bridge: MockBridge;
  beforeAll(installPopupPolyfills);
  beforeEach(() => {
    bridge = installMockBridge(scenario);
  });
  afterEach(() => {
    bridge.uninstall();
    vi.restoreAllMocks();
  });
  return () => bridge;
}
