import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../../bridge/mock';
import type { AwsConfig, CallerIdentity, PayloadRetrievalSettings } from '../../bridge/records';
import { TooltipProvider } from '../../components/ui/Tooltip';
import { installPopupPolyfills, localstack } from '../../test/connectionFixtures';
import type { Connection } from '../connection';
import { reloadPage } from './reloadPage';
import { forgetSecretLeftInKeyring, readSecretLeftInKeyring } from './secretLeftInKeyring';
import { SettingsScreen, type SettingsScreenProps } from './SettingsScreen';
import { usePayloadSettings } from './usePayloadSettings';

vi.mock('./reloadPage', () => ({ reloadPage: vi.fn() }));

let bridge: MockBridge;

const stored: PayloadRetrievalSettings = {
  s3_auto_retrieve_enabled: true,
  s3_auto_retrieve_max_bytes: 262144,
  s3_bucket_property_names: [],
  s3_key_property_names: ['objectRef'],
  s3_path_property_names: [],
};

beforeAll(installPopupPolyfills);

beforeEach(() => {
  bridge = installMockBridge({
    responses: {
      get_payload_retrieval_settings: { ok: stored },
      set_payload_retrieval_settings: { ok: null },
      get_log_directory: { ok: '/home/ada/.local/share/ombrel/logs' },
      purge_local_data: { ok: null },
    },
  });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
  vi.mocked(reloadPage).mockClear();
});

const connectionWith = (config: AwsConfig | null): Connection =>
  ({ currentAwsConfig: config, currentRegion: 'us-east-1', isConnected: true }) as Connection;

const showToast = vi.fn();

/** The screen with its settings holder owned outside it, as the application controller owns it. */
function Host({ shown = true, ...props }: Partial<SettingsScreenProps> & { shown?: boolean }) {
  const payloadSettings = usePayloadSettings();
  return (
    <TooltipProvider>
      {shown && (
        <SettingsScreen
          connection={connectionWith(localstack)}
          identity={null}
          payloadSettings={payloadSettings}
          showToast={showToast}
          onEditConnection={vi.fn()}
          onReturn={vi.fn()}
          {...props}
        />
      )}
    </TooltipProvider>
  );
}

/** Renders the screen and waits until the stored settings are shown. */
async function renderLoaded(props: Partial<SettingsScreenProps> = {}) {
  const view = render(<Host {...props} />);
  await screen.findByText('objectRef');
  return view;
}

const thresholdField = () => screen.getByLabelText('Auto retrieve max bytes') as HTMLInputElement;
const autoRetrieveSwitch = () => screen.getByRole('switch', { name: 'Automatically retrieve S3 payloads' });
const button = (name: string) => screen.getByRole('button', { name });
const saveCalls = () => bridge.calls.filter((call) => call.cmd === 'set_payload_retrieval_settings');

function addName(field: string, addButton: string, name: string) {
  fireEvent.change(screen.getByLabelText(field), { target: { value: name } });
  fireEvent.click(button(addButton));
}

describe('SettingsScreen connection and navigation', () => {
  it.each<[string, AwsConfig | null, CallerIdentity | null, string[]]>([
    [
      'a LocalStack connection with a named account',
      localstack,
      { account_id: '000000000000', account_name: 'Sandbox', arn: 'arn', user_id: 'u' },
      ['Connecting to compatible endpoint', 'Compatible endpoint: LocalStack', 'Sandbox (000000000000)'],
    ],
    [
      'an AWS profile without a known identity',
      { target: 'aws', credential_type: { Profile: 'prod' }, region: 'eu-west-1' },
      null,
      ['Connecting to AWS', 'AWS Profile: prod', 'Identity unavailable'],
    ],
    ['no connection', null, null, ['Not configured', 'Identity unavailable']],
  ])('shows the rows of %s', async (_case, config, identity, texts) => {
    await renderLoaded({ connection: connectionWith(config), identity });
    const section = within(screen.getByRole('region', { name: 'Connection' }));
    for (const text of texts) expect(section.getAllByText(text).length).toBeGreaterThan(0);
  });

  it('edits the connection, returns to the queues and shows the version', async () => {
    const onEditConnection = vi.fn();
    const onReturn = vi.fn();
    await renderLoaded({ onEditConnection, onReturn });
    fireEvent.click(button('Edit AWS connection'));
    fireEvent.click(button('Back to queues'));
    expect(onEditConnection).toHaveBeenCalledTimes(1);
    expect(onReturn).toHaveBeenCalledTimes(1);
    expect(await screen.findByText('Ombrel v0.0.0-dev')).toBeTruthy();
  });

  it('leaves the version out when it cannot be read', async () => {
    bridge.script('plugin:app|version', { err: 'denied' });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await renderLoaded();
    await waitFor(() => expect(error).toHaveBeenCalledWith('Failed to read app version', 'denied'));
    expect(screen.queryByText(/^Ombrel v/)).toBeNull();
  });

  it('marks the pressed section at once and the last one when scrolled to the bottom', async () => {
    await renderLoaded();
    const nav = within(screen.getByRole('navigation', { name: 'Settings sections' }));
    const item = (name: string) => nav.getByRole('button', { name });
    expect(item('Connection').dataset.active).toBe('true');

    fireEvent.click(item('External payloads'));
    expect(item('External payloads').dataset.active).toBe('true');
    expect(item('Connection').dataset.active).toBe('false');

    const area = screen.getByTestId('settings-screen').firstElementChild as HTMLElement;
    Object.defineProperties(area, {
      scrollTop: { configurable: true, value: 1500 },
      clientHeight: { configurable: true, value: 500 },
      scrollHeight: { configurable: true, value: 2000 },
    });
    fireEvent.scroll(area);
    await waitFor(() => expect(item('Danger zone').dataset.active).toBe('true'));
  });
});

describe('SettingsScreen external payloads', () => {
  it.each([
    ['1.9', 1],
    ['300.7', 300],
  ])('saves the threshold %j as %d and then shows it', async (typed, bytes) => {
    await renderLoaded();
    fireEvent.change(thresholdField(), { target: { value: typed } });
    fireEvent.click(button('Save settings'));
    await waitFor(() => expect(thresholdField().value).toBe(String(bytes)));
    expect(saveCalls().at(-1)?.args).toEqual({ request: { ...stored, s3_auto_retrieve_max_bytes: bytes } });
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Save settings' })).toBeNull());
  });

  it.each(['0', '-5', ''])('refuses the threshold %j on the page', async (typed) => {
    await renderLoaded();
    fireEvent.change(thresholdField(), { target: { value: '12' } });
    fireEvent.change(thresholdField(), { target: { value: typed } });
    fireEvent.click(button('Save settings'));
    expect(await screen.findByText('Threshold must be a positive number of bytes.')).toBeTruthy();
    expect(saveCalls()).toHaveLength(0);
  });

  it('shows the save failure and the toast when the core refuses the threshold', async () => {
    bridge.script('set_payload_retrieval_settings', {
      err: { Configuration: { message: 'Auto-retrieve threshold cannot exceed manual retrieval cap of 10485760' } },
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await renderLoaded();
    fireEvent.change(thresholdField(), { target: { value: '20000000' } });
    fireEvent.click(button('Save settings'));
    expect(await screen.findByText('Failed to save settings')).toBeTruthy();
    expect(showToast).toHaveBeenCalledWith('Failed to save payload retrieval settings');
    expect(error.mock.calls[0]?.[0]).toBe('Failed to save payload retrieval settings:');
    expect(screen.getByText('1 unsaved change')).toBeTruthy();
  });

  it('keeps the threshold field disabled while the switch is off, and still saves its value', async () => {
    await renderLoaded();
    fireEvent.change(thresholdField(), { target: { value: '4096' } });
    fireEvent.click(autoRetrieveSwitch());
    expect(autoRetrieveSwitch().getAttribute('aria-checked')).toBe('false');
    expect(thresholdField().disabled).toBe(true);
    fireEvent.click(button('Save settings'));
    await waitFor(() => expect(saveCalls()).toHaveLength(1));
    expect(saveCalls()[0]?.args?.request).toMatchObject({ s3_auto_retrieve_enabled: false, s3_auto_retrieve_max_bytes: 4096 });
  });

  it('counts two list changes and the switch as 3 unsaved changes and saves them together', async () => {
    bridge.script('set_payload_retrieval_settings', { ok: null, delayMs: 20 });
    await renderLoaded();
    addName('New bucket property', 'Add bucket property', 'orderBucket');
    expect(screen.getByText('1 unsaved change')).toBeTruthy();
    fireEvent.click(button('Remove objectRef'));
    fireEvent.click(autoRetrieveSwitch());
    expect(screen.getByText('3 unsaved changes')).toBeTruthy();

    fireEvent.click(button('Save settings'));
    expect(button('Saving...').hasAttribute('disabled')).toBe(true);
    expect(button('Discard').hasAttribute('disabled')).toBe(true);
    await waitFor(() => expect(screen.queryByText(/unsaved change/)).toBeNull());
    expect(saveCalls()[0]?.args?.request).toEqual({
      ...stored,
      s3_auto_retrieve_enabled: false,
      s3_bucket_property_names: ['orderBucket'],
      s3_key_property_names: [],
    });
  });

  it('hides the save bar when the switch is toggled back, and discards edits', async () => {
    await renderLoaded();
    fireEvent.click(autoRetrieveSwitch());
    fireEvent.click(autoRetrieveSwitch());
    expect(screen.queryByText(/unsaved change/)).toBeNull();

    fireEvent.change(thresholdField(), { target: { value: '77' } });
    addName('New full-path property', 'Add full-path property', 's3Location');
    expect(screen.getByText('2 unsaved changes')).toBeTruthy();
    fireEvent.click(button('Discard'));
    expect(thresholdField().value).toBe('262144');
    expect(screen.queryByText('s3Location')).toBeNull();
    expect(screen.queryByText(/unsaved change/)).toBeNull();
  });

  it('adds trimmed names, refuses empty and repeated ones, and accepts a built-in name', async () => {
    await renderLoaded();
    const bucketRow = () => within(screen.getByLabelText('New bucket property').closest('.grid') as HTMLElement);

    addName('New bucket property', 'Add bucket property', '  orderBucket  ');
    expect(bucketRow().getByText('orderBucket')).toBeTruthy();
    expect((screen.getByLabelText('New bucket property') as HTMLInputElement).value).toBe('');

    addName('New bucket property', 'Add bucket property', 'orderBucket');
    expect(bucketRow().getByText('Property name already exists.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('New bucket property'), { target: { value: 'o' } });
    expect(bucketRow().queryByText('Property name already exists.')).toBeNull();

    addName('New bucket property', 'Add bucket property', '   ');
    expect(bucketRow().getByText('Property name cannot be empty.')).toBeTruthy();

    fireEvent.change(screen.getByLabelText('New bucket property'), { target: { value: 'bucket' } });
    fireEvent.keyDown(screen.getByLabelText('New bucket property'), { key: 'Enter' });
    expect(bucketRow().getByRole('button', { name: 'Remove bucket' })).toBeTruthy();
    expect(bucketRow().queryByRole('button', { name: 'Remove s3Bucket' })).toBeNull();
  });

  it.each([
    ['refused', { err: { Database: { message: 'locked' } } }],
    ['lost by the bridge', { broken: 'The bridge is gone' }],
  ] as const)('shows the defaults and the fixed load failure when the read is %s', async (_case, failure) => {
    bridge.script('get_payload_retrieval_settings', failure);
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(<Host />);
    expect(await screen.findByText('Failed to load payload retrieval settings')).toBeTruthy();
    expect(error.mock.calls[0]?.[0]).toBe('Failed to load payload retrieval settings:');
    expect(thresholdField().value).toBe('262144');
    expect(autoRetrieveSwitch().getAttribute('aria-checked')).toBe('false');
    fireEvent.click(autoRetrieveSwitch());
    expect(screen.getByText('1 unsaved change')).toBeTruthy();
  });

  it('forgets the baseline when the screen is left: unsaved edits stay but no longer count', async () => {
    function Toggle() {
      const [shown, setShown] = useState(true);
      return (
        <>
          <button type="button" onClick={() => setShown((value) => !value)}>
            toggle screen
          </button>
          <Host shown={shown} />
        </>
      );
    }
    render(<Toggle />);
    await screen.findByText('objectRef');
    fireEvent.change(thresholdField(), { target: { value: '512' } });
    expect(screen.getByText('1 unsaved change')).toBeTruthy();
    fireEvent.click(button('toggle screen'));
    fireEvent.click(button('toggle screen'));
    expect(thresholdField().value).toBe('512');
    expect(screen.queryByText(/unsaved change/)).toBeNull();
    expect(bridge.commandNames().filter((name) => name === 'get_payload_retrieval_settings')).toHaveLength(1);
  });
});

describe('SettingsScreen local data', () => {
  it('opens the logs folder through the shell', async () => {
    await renderLoaded();
    fireEvent.click(button('Open logs folder'));
    await waitFor(() =>
      expect(bridge.calls.at(-1)).toEqual({
        cmd: 'plugin:opener|open_path',
        args: { path: '/home/ada/.local/share/ombrel/logs' },
      }),
    );
  });

  it.each([
    ['the folder cannot be found', 'get_log_directory', { err: 'Not allowed to open path' }, 'Not allowed to open path'],
    ['the folder cannot be opened', 'plugin:opener|open_path', { err: 'Not allowed to open path' }, 'Not allowed to open path'],
    ['the bridge fails', 'get_log_directory', { broken: 'The bridge is gone' }, expect.any(Error)],
  ] as const)('reports when %s with the fixed text only, and clears the notice on the next try', async (_case, failing, failure, logged) => {
    bridge.script(failing, [failure, { ok: failing === 'get_log_directory' ? '/logs' : null }]);
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await renderLoaded();
    fireEvent.click(button('Open logs folder'));
    expect(await screen.findByText('Could not open the logs folder.')).toBeTruthy();
    expect(screen.queryByText(/The bridge is gone/)).toBeNull();
    expect(error).toHaveBeenCalledWith('Failed to open logs folder:', logged);
    fireEvent.click(button('Open logs folder'));
    await waitFor(() => expect(screen.queryByText('Could not open the logs folder.')).toBeNull());
  });

  it('asks before deleting all local data and does nothing on Cancel', async () => {
    await renderLoaded();
    fireEvent.click(button('Delete all local data…'));
    const dialog = within(await screen.findByRole('dialog'));
    expect(dialog.getByText('Delete All Local Data')).toBeTruthy();
    // One paragraph, the last sentence after a space.
    expect(dialog.getByText(/This cannot be undone\.$/).textContent).toBe(
      'This deletes all locally cached messages, queues, and preferences from this machine, and makes any messages ' +
        'Ombrel is still holding visible again in SQS. This cannot be undone.',
    );
    fireEvent.click(dialog.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(bridge.commandNames()).not.toContain('purge_local_data');
    expect(reloadPage).not.toHaveBeenCalled();
  });

  it('deletes all local data and reloads the page once confirmed', async () => {
    bridge.script('purge_local_data', { ok: null, delayMs: 20 });
    await renderLoaded();
    fireEvent.click(button('Delete all local data…'));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Delete All Data' }));
    await waitFor(() => expect(button('Delete all local data…').hasAttribute('disabled')).toBe(true));
    await waitFor(() => expect(reloadPage).toHaveBeenCalledTimes(1));
    expect(bridge.calls.find((call) => call.cmd === 'purge_local_data')).toEqual({ cmd: 'purge_local_data' });
    expect(bridge.commandNames()).not.toContain('get_release_confirmation');
  });

  it('reloads as after success when only the keyring kept the secret, keeping its answer for the next page', async () => {
    const left = { reason: 'the system keyring is locked', stays: false };
    bridge.script('purge_local_data', { ok: left });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await renderLoaded();
    fireEvent.click(button('Delete all local data…'));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Delete All Data' }));
    await waitFor(() => expect(reloadPage).toHaveBeenCalledTimes(1));
    expect(screen.queryByText('Could not delete local data. Please try again.')).toBeNull();
    expect(error).not.toHaveBeenCalled();
    expect(readSecretLeftInKeyring()).toEqual(left);
    forgetSecretLeftInKeyring();
  });

  it.each([
    ['refused', { err: { Database: { message: 'disk I/O error' } } }],
    ['lost by the bridge', { broken: 'The bridge is gone' }],
  ] as const)('reports a deletion %s with the fixed text and lets the user try again', async (_case, failure) => {
    bridge.script('purge_local_data', failure);
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await renderLoaded();
    fireEvent.click(button('Delete all local data…'));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Delete All Data' }));
    expect(await screen.findByText('Could not delete local data. Please try again.')).toBeTruthy();
    expect(screen.queryByText(/The bridge is gone/)).toBeNull();
    expect(error.mock.calls[0]?.[0]).toBe('Failed to purge local data:');
    expect(button('Delete all local data…').hasAttribute('disabled')).toBe(false);
    expect(reloadPage).not.toHaveBeenCalled();
  });
});
