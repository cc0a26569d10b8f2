// A yes/no question in the shell's native warning box, or the browser's own box outside the shell.
import { showWarningMessageBox } from '../bridge/shell';
import { isInsideShell } from '../bridge/transport';

export interface ConfirmationOptions {
  title?: string;
  okLabel: string;
  cancelLabel?: string;
}

export async function requestConfirmation(message: string, options: ConfirmationOptions): Promise<boolean> {
  if (isInsideShell()) {
    try {
      return await showWarningMessageBox(message, {
        title: options.title,
        okLabel: options.okLabel,
        cancelLabel: options.cancelLabel ?? 'Cancel',
      });
    } catch (error) {
      console.error('Failed to open native confirmation dialog:', error);
    }
  }
  return window.confirm(message);
}
