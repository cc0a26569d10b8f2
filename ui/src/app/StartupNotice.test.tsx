import { act, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { heldAnswer } from '../bridge/mock';
import type { StartupProgress } from '../bridge/records';
import { STARTUP_NOTICE_TITLE } from '../features/startup';
import { mockBridgePerTest } from '../test/mockBridge';
import { Page } from './Page';
import { migrating, READY } from '../test/startupFixtures';

const bridge = mockBridgePerTest();

const notice = () => screen.queryByTestId('startup-notice');
const stepText = () => screen.getByTestId('startup-step').textContent;
const bar = () => screen.getByRole('progressbar', { name: 'Cache update' });
const percentShown = () => Number(bar().getAttribute('aria-valuenow'));
// A step that cannot tell how far it has come shows a moving bar without a value.
const isMoving = () => !bar().hasAttribute('aria-valuenow') && bar().querySelector('.progress-indeterminate') !== null;

// The page as the shell shows it while the core is still building its state: every command but the
// ones answered at once waits (here: the policy gate's read, held until the test lets it go).
function renderStartingPage(answer: StartupProgress, answerHeld?: Promise<unknown>) {
  const policy = heldAnswer();
  bridge().script('get_policy_acceptance', {
    ok: { currentVersion: '1', accepted: false, acceptedAt: null },
    until: policy.until,
  });
  bridge().script('get_startup_progress', { ok: answer, ...(answerHeld ? { until: answerHeld } : {}) });
  render(<Page />);
  return policy;
}

async function emit(progress: StartupProgress) {
  await waitFor(() => expect(bridge().emit('startup-progress', progress)).toBe(true));
}

describe('start-up notice', () => {
  it('shows each step of the cache update with its progress, then gives way to the page once the core is ready', async () => {
    const policy = renderStartingPage(migrating(1, 0.5));
    expect(await screen.findByRole('heading', { name: `${STARTUP_NOTICE_TITLE}…` })).toBeTruthy();
    expect(stepText()).toBe('Step 1 of 2: Updating the message cache to version 7');
    expect(percentShown()).toBe(25);
    expect(isMoving()).toBe(false);

    await act(() => emit(migrating(2, null)));
    expect(stepText()).toBe('Step 2 of 2: Giving the space the update freed back to the disk');
    expect(isMoving()).toBe(true);

    await act(() => emit(READY));
    await waitFor(() => expect(notice()).toBeNull());
    policy.release();
    expect(await screen.findByRole('heading', { name: 'Before you use Ombrel' })).toBeTruthy();
  });

  it('keeps a step told by the event when the answer read before it arrives later', async () => {
    const answer = heldAnswer();
    renderStartingPage(migrating(1, 0.25), answer.until);
    // The page asks once its listener is in place.
    await waitFor(() => expect(bridge().commandNames()).toContain('get_startup_progress'));
    await act(() => emit(migrating(2, null)));
    expect(await screen.findByTestId('startup-step')).toBeTruthy();
    expect(stepText()).toContain('Step 2 of 2');
    answer.release();
    // The older answer, arriving last, does not take the notice back a step.
    await act(async () => {
      await answer.until;
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(stepText()).toContain('Step 2 of 2');
  });

  it.each([
    ['the core is ready already (a page loaded late)', READY],
    ['the start has nothing to update', { ...READY, ready: false }],
  ])('shows nothing when %s', async (_case, answer) => {
    renderStartingPage(answer);
    await waitFor(() => expect(bridge().commandNames()).toContain('get_startup_progress'));
    await act(async () => {
      await Promise.resolve();
    });
    expect(notice()).toBeNull();
  });
});
