import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { expect, it, vi } from 'vitest';
import type { PublishSummary } from '../../bridge/records';
import { mockBridgePerTest } from '../../test/mockBridge';
import { queue } from '../../test/connectionFixtures';
import { stagedAction } from '../../test/stagingFixtures';
import { PublishDialog } from './PublishDialog';
import { usePublishDialog } from './usePublishDialog';

mockBridgePerTest();

const actions = [
  stagedAction('id-orders', 'm1', { action_type: 'send' }),
  stagedAction('id-orders', 'm2', { action_type: 'send', delete_original: true }),
];

function Harness({ publishActions }: { publishActions(): Promise<PublishSummary> }) {
  const publish = usePublishDialog({ selectedQueue: queue('orders'), publishActions });
  return (
    <>
      <button type="button" onClick={publish.open}>
        open
      </button>
      <PublishDialog publish={publish} stagedActions={actions} />
    </>
  );
}

it('keeps the confirm view with an alert when the run is refused, and publishes again', async () => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  const publishActions = vi
    .fn<() => Promise<PublishSummary>>()
    .mockRejectedValueOnce({ Configuration: { message: 'A publish of this queue is already running' } })
    .mockResolvedValueOnce({ total: 2, success: 0, failed: 2, details: [] });
  render(<Harness publishActions={publishActions} />);
  fireEvent.click(screen.getByRole('button', { name: 'open' }));
  let dialog = screen.getByRole('dialog', { name: 'Publish Staged Actions' });
  expect(dialog.textContent).toContain('Messages are re-validated at execution time. Invalid destructive actions fail with a reason.');
  expect(within(dialog).getByRole('listitem').textContent).toBe('2 Send / Send & Delete');

  fireEvent.click(within(dialog).getByRole('button', { name: 'Publish 2 Actions' }));
  expect((await within(dialog).findByRole('alert')).textContent).toBe('Failed to publish staged actions');
  expect(within(dialog).getByRole('button', { name: 'Cancel' })).toBeTruthy();

  fireEvent.click(within(dialog).getByRole('button', { name: 'Publish 2 Actions' }));
  dialog = await screen.findByRole('dialog', { name: 'Publish Results' });
  expect(dialog.querySelector('[data-publish-status]')?.getAttribute('data-publish-status')).toBe('failed');
  expect(within(dialog).getByRole('heading', { name: '0 messages published' })).toBeTruthy();
  fireEvent.click(within(dialog).getByRole('button', { name: 'View 2 failed messages in staged actions' }));
  await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());

  // Closing forgot the result and the error: the next opening confirms again.
  fireEvent.click(screen.getByRole('button', { name: 'open' }));
  dialog = screen.getByRole('dialog', { name: 'Publish Staged Actions' });
  expect(within(dialog).queryByRole('alert')).toBeNull();
});
