// The page that a purge's reload starts, when the purge left the connection's secret in the keyring.
import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../bridge/mock';
import { keepSecretLeftInKeyring } from '../features/settings/secretLeftInKeyring';
import { connectingResponses, installPopupPolyfills } from '../test/connectionFixtures';
import { renderAppController } from '../test/renderApp';

let bridge: MockBridge;

beforeAll(installPopupPolyfills);

beforeEach(() => {
  bridge = installMockBridge({ responses: { ...connectingResponses(), get_current_aws_config: { ok: null } } });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
  window.sessionStorage.clear();
});

describe('a secret the keyring kept through a purge', () => {
  const kept = "The local data was deleted, but the connection's secret is still in the system keyring";
  it.each([
    {
      name: 'owed to a later start',
      left: { reason: 'the system keyring is locked', stays: false },
      text: `${kept} (the system keyring is locked). Ombrel removes it at its next start that can reach the keyring.`,
    },
    {
      name: 'staying for good',
      left: {
        reason:
          "keyring-items.json could not be read (cut short): which of the system keyring's items were this data " +
          'folder\'s is not known, so they stay in it',
        stays: true,
      },
      text:
        `${kept} (keyring-items.json could not be read (cut short): which of the system keyring's items were this ` +
        "data folder's is not known, so they stay in it).",
    },
  ])('is announced in words ($name) by the page the reload starts, until dismissed, and by no later page', async ({
    left,
    text,
  }) => {
    keepSecretLeftInKeyring(left);
    renderAppController();
    const notice = await screen.findByRole('alert');
    expect(notice.textContent).toContain('Connection secret still in the system keyring');
    expect(notice.textContent).toContain(text);
    if (left.stays) expect(notice.textContent).not.toContain('removes it');
    expect(await screen.findByRole('button', { name: 'Set Up AWS Credentials' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss keyring notice' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());

    // Another reload: the notice was for the page after the purge only.
    cleanup();
    renderAppController();
    expect(await screen.findByRole('button', { name: 'Set Up AWS Credentials' })).toBeTruthy();
    expect(screen.queryByText(/still in the system keyring/)).toBeNull();
  });
});
