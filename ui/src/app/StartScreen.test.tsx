import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, installMockBridge, type MockBridge } from '../bridge/mock';
import { connectingResponses, installPopupPolyfills } from '../test/connectionFixtures';
import { renderAppController } from '../test/renderApp';

let bridge: MockBridge;

beforeAll(installPopupPolyfills);

beforeEach(() => {
  bridge = installMockBridge({ responses: connectingResponses() });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe('start screen', () => {
  it('shows the failure on the “Couldn’t connect” card, connects again on Try again, and cancels back to it', async () => {
    const second = heldAnswer();
    bridge.script('test_aws_connection', [{ err: 'unreachable' }, { ok: true, until: second.until }]);
    renderAppController();
    await screen.findByRole('heading', { name: 'Couldn’t connect' });
    expect(
      screen.getByText('Ombrel couldn’t reach your saved target. Check your network and credentials, then try again.'),
    ).toBeTruthy();
    expect(screen.getByRole('status').textContent).toContain('Failed to connect to AWS');

    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(await screen.findByRole('heading', { name: 'Connecting to compatible endpoint…' })).toBeTruthy();
    expect(screen.getByText('LocalStack · us-east-1')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(await screen.findByRole('heading', { name: 'Couldn’t connect' })).toBeTruthy();
    // The cancelled attempt's late success does not open the workspace.
    second.release();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(screen.queryByRole('navigation', { name: 'App rail' })).toBeNull();
  });

  it('opens the setup from the “Couldn’t connect” card, the button briefly saying so', async () => {
    bridge.script('test_aws_connection', { err: 'unreachable' });
    renderAppController();
    fireEvent.click(await screen.findByRole('button', { name: 'Choose a different target' }));
    const opening = screen.getByRole('button', { name: 'Opening setup wizard…', hidden: true }) as HTMLButtonElement;
    expect(opening.disabled).toBe(true);
    expect(await screen.findByRole('dialog', { name: 'AWS Credentials Setup' })).toBeTruthy();
  });

  it('on first run offers the region menu and the setup', async () => {
    bridge.script('get_current_aws_config', { ok: null });
    renderAppController();
    expect(await screen.findByRole('heading', { name: 'Ombrel' })).toBeTruthy();
    const regionButton = screen.getByRole('button', { name: /N\. Virginia \(us-east-1\)/ });
    expect(regionButton.textContent).toContain('🇺🇸');

    fireEvent.keyDown(regionButton, { key: 'Enter' });
    const menu = screen.getByRole('menu', { name: 'Region selection' });
    expect(menu.querySelectorAll('[role="menuitem"]')).toHaveLength(14);
    fireEvent.click(screen.getByRole('menuitem', { name: /Ireland/ }));
    await screen.findByRole('button', { name: /Ireland \(eu-west-1\)/ });
    // The controller also reads the payload settings once, which the start screen does not use, and
    // the release provider the held status.
    const core = bridge
      .commandNames()
      .filter((cmd) => !cmd.startsWith('plugin:') && cmd !== 'get_payload_retrieval_settings' && cmd !== 'get_release_status');
    expect(core).toEqual(['get_current_aws_config', 'get_release_confirmation', 'release_held_messages']);

    fireEvent.click(screen.getByRole('button', { name: 'Set Up AWS Credentials' }));
    expect(screen.getByRole('button', { name: 'Opening Setup Wizard...', hidden: true })).toBeTruthy();
    expect(await screen.findByRole('dialog', { name: 'AWS Credentials Setup' })).toBeTruthy();
  });

  it('shows the workspace once the test passes and goes back when a credentials failure ends the connection', async () => {
    renderAppController();
    expect(await screen.findByRole('navigation', { name: 'App rail' })).toBeTruthy();
    await waitFor(() => expect(bridge.commandNames()).toContain('list_queues'));
    expect(screen.queryByRole('heading', { name: 'Couldn’t connect' })).toBeNull();
    // A region whose test fails returns to the start screen.
    bridge.script('test_aws_connection', { err: 'unreachable' });
    fireEvent.keyDown(screen.getByRole('button', { name: 'us-east-1' }), { key: 'Enter' });
    await act(async () => {
      fireEvent.click(screen.getByRole('menuitem', { name: 'eu-west-1' }));
    });
    expect(await screen.findByRole('heading', { name: 'Couldn’t connect' })).toBeTruthy();
  });
});
