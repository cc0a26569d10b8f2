// A yes/no question in the shell's native warning box, or the browser's own box outside the shell.
import { showWarningMessageBox } from '../bridge/shell';
import { isInsideShell } from '../bridge/transport';
import { boundedTitle } from './characterBreaks';

export interface ConfirmationOptions {
  title?: string;
  okLabel: string;
  cancelLabel?: string;
}

export async function requestConfirmation(question: string, options: ConfirmationOptions): Promise<boolean> {
  // The box lays its text out as one: a long character of a name in it (a queue's) is shortened.
  const message = boundedTitle(question);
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
