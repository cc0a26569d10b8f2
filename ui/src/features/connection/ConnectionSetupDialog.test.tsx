import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, installMockBridge, type MockBridge } from '../../bridge/mock';
import type { AwsConfig } from '../../bridge/records';
import { ReleaseConfirmationProvider } from '../held-messages';
import { ConnectionSetupDialog } from './ConnectionSetupDialog';
import { installPopupPolyfills, localstack } from '../../test/connectionFixtures';

let bridge: MockBridge;
const onClose = vi.fn();
const onCredentialsUpdated = vi.fn();

const notHeld = { required: false, held_message_count: 0, held_queue_count: 0, staged_action_count: 0 };
// How the core refuses a check whose endpoint accepted the connection and never answered.
const NO_ANSWER = 'sqs:ListQueues failed for us-east-1: the endpoint did not answer within 30 s';
const noAnswer = {
  AwsCall: { kind: 'network', operation: 'sqs:ListQueues', resource: 'us-east-1', code: null, kms_action: null, message: NO_ANSWER },
};
const preferences = (saved_config: AwsConfig | null) => ({ ok: { saved_config, last_used_profile: null } });

beforeAll(installPopupPolyfills);

beforeEach(() => {
  onClose.mockReset();
  onCredentialsUpdated.mockReset();
  bridge = installMockBridge({
    responses: {
      get_credential_preferences: preferences(null),
      list_aws_profiles: { ok: [{ name: 'default', region: 'us-east-1', output: null }, { name: 'dev', region: null, output: null }] },
      test_aws_connection_with_config: { ok: true },
      get_release_confirmation: { ok: notHeld },
      set_aws_credentials: { ok: null },
    },
  });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

/** The dialog as the application controller shows it: until it closes, inside the release provider. */
function Opened() {
  const [open, setOpen] = useState(true);
  const close = () => {
    onClose();
    setOpen(false);
  };
  return open && <ConnectionSetupDialog onClose={close} onCredentialsUpdated={onCredentialsUpdated} />;
}

async function openDialog() {
  render(
    <ReleaseConfirmationProvider>
      <Opened />
    </ReleaseConfirmationProvider>,
  );
  const dialog = await screen.findByRole('dialog', { name: 'AWS Credentials Setup' });
  await waitFor(() => expect(bridge.commandNames()).toContain('get_credential_preferences'));
  await waitFor(() => expect((screen.getByRole('button', { name: /Test connection/ }) as HTMLButtonElement).disabled).toBe(false));
  return dialog;
}

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const press = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const chooseTab = (name: string) => fireEvent.click(screen.getByRole('tab', { name }));
const chooseOption = (combobox: string, option: string) => {
  fireEvent.keyDown(screen.getByRole('combobox', { name: combobox }), { key: 'Enter' });
  fireEvent.click(screen.getByRole('option', { name: option }));
};
const argsOf = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd).map((call) => call.args);

describe('checks before a test', () => {
  it.each([
    ['an empty endpoint URL', 'Compatible endpoint URL', ' ', 'Compatible endpoint URL, region, and credentials are required'],
    ['an empty access key', 'Access Key ID', '', 'Compatible endpoint URL, region, and credentials are required'],
    ['an endpoint that is no URL', 'Compatible endpoint URL', 'localstack', 'Please enter a valid compatible endpoint URL'],
  ])('refuses %s', async (_, field, value, text) => {
    await openDialog();
    chooseTab('AWS-compatible');
    type(field, value);
    press(/Test connection/);
    expect(screen.getByRole('status').textContent).toContain(text);
    expect(argsOf('test_aws_connection_with_config')).toEqual([]);
  });

  it('asks for a profile when the auth method is “AWS Profile”', async () => {
    await openDialog();
    chooseOption('Auth Method', 'AWS Profile');
    await waitFor(() => expect(argsOf('list_aws_profiles')).toHaveLength(1));
    press(/Test connection/);
    expect(screen.getByText('Please select an AWS profile')).toBeTruthy();
    chooseOption('AWS Profile', 'dev');
    expect(screen.queryByText('Please select an AWS profile')).toBeNull();
    press(/Test connection/);
    await screen.findByText('Connection Successful');
    expect(argsOf('test_aws_connection_with_config')).toEqual([
      { awsConfig: { target: 'aws', credential_type: { Profile: 'dev' }, region: 'us-east-1' } },
    ]);
  });
});

describe('test and save', () => {
  it('tests the preset, shows the latency, and saves only what it tested', async () => {
    bridge.script('test_aws_connection_with_config', { ok: true, delayMs: 20 });
    await openDialog();
    chooseTab('AWS-compatible');
    press(/Test connection/);
    expect(screen.getByText('Testing compatible endpoint connection...')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Testing...' }) as HTMLButtonElement).disabled).toBe(true);
    await screen.findByText('Connection Successful');
    expect(screen.getByText(/^\d+ms$/)).toBeTruthy();
    expect(
      screen.getByText('Your compatible endpoint credentials are working correctly. Save the connection to continue.'),
    ).toBeTruthy();
    expect(argsOf('test_aws_connection_with_config')).toEqual([{ awsConfig: localstack }]);

    press(/Save connection/);
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(onCredentialsUpdated).toHaveBeenCalledTimes(1);
    expect(onCredentialsUpdated).toHaveBeenCalledWith(null);
    expect(argsOf('get_release_confirmation')).toEqual([{ request: { kind: 'switch_identity' } }]);
    expect(argsOf('set_aws_credentials')).toEqual([{ awsConfig: localstack }]);
  });

  it('loses a successful test on any edit, and drops a result that arrives after one', async () => {
    await openDialog();
    chooseTab('AWS-compatible');
    press(/Test connection/);
    await screen.findByText('Connection Successful');
    type('Region', 'eu-west-1');
    expect(screen.queryByText('Connection Successful')).toBeNull();
    expect(screen.queryByRole('button', { name: /Save connection/ })).toBeNull();

    bridge.script('test_aws_connection_with_config', { ok: false, delayMs: 40 });
    press(/Test connection/);
    type('Compatible endpoint URL', 'http://localhost:4567');
    await new Promise((resolve) => setTimeout(resolve, 80));
    expect(screen.queryByText('Connection failed')).toBeNull();
    expect(screen.getByRole('button', { name: /Test connection/ })).toBeTruthy();
    expect(argsOf('test_aws_connection_with_config')[1]).toEqual({
      awsConfig: { ...localstack, region: 'eu-west-1', preset: undefined },
    });
  });

  it.each([
    [
      'an endpoint that does not answer',
      'AWS-compatible',
      { ok: false },
      'Unable to connect to the compatible endpoint. Please check the endpoint URL and credentials. Verify the endpoint URL, region, and credentials.',
    ],
    [
      'a refused test of AWS',
      'AWS',
      { err: { AwsSdk: { message: 'no credentials' } } },
      'Failed to validate credentials Verify credentials, region, and IAM permissions. Try `aws sts get-caller-identity` via CLI.',
    ],
    [
      'an endpoint that accepts the connection and never answers',
      'AWS-compatible',
      { err: noAnswer },
      `${NO_ANSWER} Verify the endpoint URL, region, and credentials.`,
    ],
  ])('reports %s with the target’s guidance', async (_, target, answer, description) => {
    bridge.script('test_aws_connection_with_config', answer);
    await openDialog();
    chooseTab(target);
    press(/Test connection/);
    await screen.findByText('Connection failed');
    expect(screen.getByText(description)).toBeTruthy();
  });

  it('says that the endpoint did not answer when the save’s check gets no answer', async () => {
    bridge.script('set_aws_credentials', { err: noAnswer });
    await openDialog();
    press(/Test connection/);
    await screen.findByText('Connection Successful');
    press(/Save connection/);
    await screen.findByText(NO_ANSWER);
    expect(onClose).not.toHaveBeenCalled();
    expect(onCredentialsUpdated).not.toHaveBeenCalled();
  });

  it('keeps the tested choice when the release is declined or the save fails', async () => {
    bridge.script('get_release_confirmation', { ok: { ...notHeld, required: true, held_message_count: 2, held_queue_count: 1 } });
    bridge.script('set_aws_credentials', { err: { AwsSdk: { message: 'Invalid AWS credentials' } } });
    await openDialog();
    press(/Test connection/);
    await screen.findByText('Connection Successful');

    press(/Save connection/);
    let question = await screen.findByRole('dialog', { name: 'Release messages before switching' });
    fireEvent.click(within(question).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect((screen.getByRole('button', { name: /Save connection/ }) as HTMLButtonElement).disabled).toBe(false));
    expect(argsOf('set_aws_credentials')).toEqual([]);

    press(/Save connection/);
    question = await screen.findByRole('dialog', { name: 'Release messages before switching' });
    fireEvent.click(within(question).getByRole('button', { name: 'Release and switch' }));
    await screen.findByText('Failed to save credentials');
    // The refusal lets the release dialog go from its progress view.
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Release messages before switching' })).toBeNull());
    expect(argsOf('set_aws_credentials')).toEqual([{ awsConfig: { target: 'aws', credential_type: 'Environment', region: 'us-east-1' } }]);
    expect(screen.getByText('Connection Successful')).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    expect(onCredentialsUpdated).not.toHaveBeenCalled();
  });

  it('lets a save that ends after the dialog was closed reach the page', async () => {
    const saved = heldAnswer();
    bridge.script('set_aws_credentials', { ok: null, until: saved.until });
    const dialog = await openDialog();
    chooseTab('AWS-compatible');
    press(/Test connection/);
    await screen.findByText('Connection Successful');
    press(/Save connection/);
    await waitFor(() => expect(argsOf('set_aws_credentials')).toEqual([{ awsConfig: localstack }]));

    fireEvent.keyDown(dialog, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'AWS Credentials Setup' })).toBeNull());
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onCredentialsUpdated).not.toHaveBeenCalled();

    saved.release();
    await waitFor(() => expect(onCredentialsUpdated).toHaveBeenCalledTimes(1));
    // The closed dialog is not closed a second time.
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([[/Back/], ['Close credentials setup']])('closes from %s', async (name) => {
    await openDialog();
    press(name);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog', { name: 'AWS Credentials Setup' })).toBeNull();
  });
});

describe('the saved choice and the profiles', () => {
  it('fills a saved profile without a name as the environment', async () => {
    bridge.script('get_credential_preferences', preferences({ target: 'aws', credential_type: { Profile: '' }, region: 'eu-west-2' }));
    await openDialog();
    expect(screen.getByText('Ensure AWS environment variables are set before launching the app.')).toBeTruthy();
    expect(screen.getByRole('combobox', { name: 'AWS Region' }).textContent).toContain('eu-west-2');
    expect(argsOf('list_aws_profiles')).toEqual([]);
  });

  it('fills a saved named profile and loads the profile list', async () => {
    bridge.script('get_credential_preferences', preferences({ target: 'aws', credential_type: { Profile: 'dev' }, region: 'us-west-2' }));
    await openDialog();
    await waitFor(() => expect(argsOf('list_aws_profiles')).toHaveLength(1));
    expect(screen.getByRole('combobox', { name: 'AWS Profile' }).textContent).toContain('dev');
    expect(screen.getByText('Profiles are read from ~/.aws/config.')).toBeTruthy();
  });

  it('shows a failed profile list twice and tries again on the next choice of AWS', async () => {
    bridge.script('list_aws_profiles', [{ err: { Configuration: { message: 'bad file' } } }, { ok: [] }]);
    await openDialog();
    chooseTab('AWS');
    const text = 'Failed to load AWS profiles. Failed to load AWS profiles. Select AWS Profile again to retry.';
    await waitFor(() => expect(screen.getAllByText(text)).toHaveLength(2));
    chooseTab('AWS');
    await waitFor(() => expect(screen.queryAllByText(text)).toHaveLength(0));
    expect(argsOf('list_aws_profiles')).toHaveLength(2);
    chooseTab('AWS');
    expect(argsOf('list_aws_profiles')).toHaveLength(2);
  });

  it('shows the fixed text when the saved choice cannot be read', async () => {
    bridge.script('get_credential_preferences', { err: { Database: { message: 'locked' } } });
    await openDialog();
    expect(screen.getByText('Failed to load AWS configuration')).toBeTruthy();
  });
});
