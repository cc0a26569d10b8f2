import { afterEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge } from '../bridge/mock';
import { requestConfirmation } from './confirm';

describe('requestConfirmation', () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('asks the native warning box with both labels and answers its choice', async () => {
    const bridge = installMockBridge({ responses: { 'plugin:dialog|message': [{ ok: true }, { ok: false }] } });
    const options = { title: 'Remove staged action', okLabel: 'Remove' };
    await expect(requestConfirmation('Remove it?', options)).resolves.toBe(true);
    await expect(requestConfirmation('Remove it?', options)).resolves.toBe(false);
    expect(bridge.calls[0]).toEqual({
      cmd: 'plugin:dialog|message',
      args: { message: 'Remove it?', kind: 'warning', title: 'Remove staged action', okLabel: 'Remove', cancelLabel: 'Cancel' },
    });
    bridge.uninstall();
  });

  it('falls back to the browser box when the native box fails', async () => {
    const bridge = installMockBridge({ responses: { 'plugin:dialog|message': { broken: 'gone' } } });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await expect(requestConfirmation('Remove it?', { okLabel: 'Remove', cancelLabel: 'Keep' })).resolves.toBe(true);
    expect(confirm).toHaveBeenCalledWith('Remove it?');
    expect(error.mock.calls[0]?.[0]).toBe('Failed to open native confirmation dialog:');
    bridge.uninstall();
  });

  it('uses the browser box outside the shell', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await expect(requestConfirmation('Remove it?', { okLabel: 'Remove' })).resolves.toBe(false);
    expect(confirm).toHaveBeenCalledWith('Remove it?');
  });
});
