// The notice that a saved connection holds for this run only, as the page shows it after the setup.
import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../bridge/mock';
import { connectingResponses, installPopupPolyfills, localstack } from '../test/connectionFixtures';
import { renderAppController } from '../test/renderApp';

let bridge: MockBridge;

beforeAll(installPopupPolyfills);

beforeEach(() => {
  bridge = installMockBridge({
    responses: {
      ...connectingResponses(),
      // First run: nothing saved; after the save the core answers the new choice.
      get_current_aws_config: [{ ok: null }, { ok: localstack }],
      test_aws_connection_with_config: { ok: true },
    },
  });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

/** Sets up the LocalStack connection through the setup dialog and waits for the workspace. */
async function saveThroughTheSetup() {
  renderAppController();
  fireEvent.click(await screen.findByRole('button', { name: 'Set Up AWS Credentials' }));
  const dialog = await screen.findByRole('dialog', { name: 'AWS Credentials Setup' });
  await waitFor(() => expect(bridge.commandNames()).toContain('get_credential_preferences'));
  fireEvent.click(within(dialog).getByRole('tab', { name: 'AWS-compatible' }));
  await waitFor(() =>
    expect((within(dialog).getByRole('button', { name: /Test connection/ }) as HTMLButtonElement).disabled).toBe(false),
  );
  fireEvent.click(within(dialog).getByRole('button', { name: /Test connection/ }));
  await within(dialog).findByText('Connection Successful');
  fireEvent.click(within(dialog).getByRole('button', { name: /Save connection/ }));
  await waitFor(() => expect(screen.queryByRole('dialog', { name: 'AWS Credentials Setup' })).toBeNull());
  expect(await screen.findByRole('navigation', { name: 'App rail' })).toBeTruthy();
}

const notStored = 'the system keyring did not store its secret (Cannot create an item in a locked collection)';

describe('a connection that holds for this run only', () => {
  it.each([
    [
      'the keyring did not store the secret and nothing was saved before',
      'the system keyring did not store its secret (the Secret Service did not answer within 3 s)',
      false,
      'The connection was not saved and will be gone when Ombrel closes: the system keyring did not store its ' +
        'secret (the Secret Service did not answer within 3 s).',
    ],
    [
      'the keyring did not store the secret and the connection saved before stays',
      notStored,
      true,
      'This connection holds until Ombrel closes, and the next start uses the connection saved before it: ' +
        `${notStored}.`,
    ],
    [
      'the endpoint is a custom one',
      'custom endpoints are not remembered',
      false,
      'The connection was not saved and will be gone when Ombrel closes: custom endpoints are not remembered.',
    ],
  ])('is announced with its reason when %s, until dismissed', async (_, reason, stays, text) => {
    bridge.script('set_aws_credentials', { ok: { reason, saved_connection_stays: stays } });
    await saveThroughTheSetup();
    const notice = screen.getByRole('alert');
    expect(notice.textContent).toContain('Connected for this session only');
    expect(notice.textContent).toContain(text);
    fireEvent.click(within(notice).getByRole('button', { name: 'Dismiss session-only notice' }));
    expect(screen.queryByText('Connected for this session only')).toBeNull();
  });

  it('is not announced when the connection was saved', async () => {
    bridge.script('set_aws_credentials', { ok: null });
    await saveThroughTheSetup();
    expect(screen.queryByText('Connected for this session only')).toBeNull();
  });
});

describe('a save whose release left held messages hidden', () => {
  const hidden =
    '2 of 2 held messages could not be returned to their queues; they stay hidden until their visibility timeout ' +
    'ends. The endpoint answered: sqs:ChangeMessageVisibility failed for http://127.0.0.1:4566/000000000000/orders: ' +
    'ServiceUnavailable: down for now';
  it.each([
    ['the connection was saved', { held_messages_stay_hidden: hidden }, false],
    [
      'the connection holds for this run only',
      { reason: 'custom endpoints are not remembered', saved_connection_stays: false, held_messages_stay_hidden: hidden },
      true,
    ],
  ])('says how many stay hidden, with what the endpoint answered in the details, when %s', async (_, answer, sessionOnly) => {
    bridge.script('set_aws_credentials', { ok: answer });
    await saveThroughTheSetup();
    const notice = screen.getByText('Some held messages stay hidden').closest('[role=alert]') as HTMLElement;
    expect(notice.textContent).toContain(
      '2 messages could not be returned to their queues and stay hidden from other consumers until their visibility timeout ends.',
    );
    expect(notice.textContent).not.toContain('ServiceUnavailable');
    const details = within(notice).getByRole('button', { name: 'Details' });
    expect(details.getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(details);
    expect(details.getAttribute('aria-expanded')).toBe('true');
    expect(notice.textContent).toContain(
      'sqs:ChangeMessageVisibility failed for http://127.0.0.1:4566/000000000000/orders: ServiceUnavailable: down for now',
    );
    expect(screen.queryByText('Connected for this session only') !== null).toBe(sessionOnly);
    fireEvent.click(within(notice).getByRole('button', { name: 'Dismiss held messages notice' }));
    expect(screen.queryByText('Some held messages stay hidden')).toBeNull();
  });
});
