// The update layer's state machine: checks for a newer version (once automatically, then whenever
// the user asks), carries an offer through download and installation, and asks before restarting.
// The offer's handle in the shell is released whenever the offer will not be installed.
import { leaveApp } from '../../bridge/commands';
import {
  checkForUpdate,
  closeUpdate,
  downloadAndInstallUpdate,
  getAppVersion,
  type UpdateDownloadProgress,
  type UpdateOffer,
} from '../../bridge/shell';
import type { ReleaseConfirmationApi } from '../held-messages';

export type UpdateOperation = 'check' | 'install';

export type UpdateStatus =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'available'; update: UpdateOffer }
  | { kind: 'downloading'; update: UpdateOffer; downloaded: number; total: number | null }
  | { kind: 'installing'; update: UpdateOffer }
  | { kind: 'current'; version: string }
  | { kind: 'error'; operation: UpdateOperation; message: string };

export type CheckMode = 'automatic' | 'manual';

export const CHECK_FAILED_TEXT = "Couldn't check for updates.";
export const INSTALL_FAILED_TEXT = "Couldn't install the update.";
export const RESTART_REQUIRED_TEXT = 'Restart is required to finish the update.';

const IDLE: UpdateStatus = { kind: 'idle' };
const CHECKING: UpdateStatus = { kind: 'checking' };

/** Statuses in which the menu's "Check for Updates…" does nothing. */
const BUSY_WITH_OFFER: ReadonlySet<UpdateStatus['kind']> = new Set(['available', 'downloading', 'installing']);
/** Statuses that the dialog's Escape or a click outside cannot close. */
const UNDISMISSABLE: ReadonlySet<UpdateStatus['kind']> = new Set(['checking', 'downloading', 'installing']);

export class UpdateController {
  private status: UpdateStatus = IDLE;
  private readonly observers = new Set<() => void>();
  private running = false;
  private automaticCheckMade = false;
  private check: Promise<void> | null = null;
  private mode: CheckMode = 'automatic';
  private installing = false;
  private pending: UpdateOffer | null = null;

  constructor(private readonly releases: Pick<ReleaseConfirmationApi, 'request' | 'reportRefused'>) {}

  readonly getStatus = (): UpdateStatus => this.status;

  readonly subscribe = (observer: () => void): (() => void) => {
    this.observers.add(observer);
    return () => void this.observers.delete(observer);
  };

  /** The layer appears: the first time only, an automatic check runs. */
  start(): void {
    this.running = true;
    if (this.automaticCheckMade) return;
    this.automaticCheckMade = true;
    void this.requestCheck('automatic');
  }

  /** The layer goes away: later results change nothing, and an offer not being installed is released. */
  stop(): void {
    this.running = false;
    if (!this.installing) this.releasePending('Failed to release update during shutdown');
  }

  /** The menu's "Check for Updates…": a manual check, unless an offer is on screen or being installed. */
  menuCheck(): void {
    if (BUSY_WITH_OFFER.has(this.status.kind)) return;
    void this.requestCheck('manual');
  }

  /**
   * Runs a check, or joins the one already running (a manual request makes it manual, so that its
   * result is shown). Settles once the check's result has been applied.
   */
  requestCheck(mode: CheckMode): Promise<void> {
    if (this.check) {
      if (mode === 'manual') {
        this.mode = 'manual';
        this.setStatus(CHECKING);
      }
      return this.check;
    }
    this.mode = mode;
    if (mode === 'manual') this.setStatus(CHECKING);
    this.check = this.runCheck().finally(() => {
      this.check = null;
    });
    return this.check;
  }

  private async runCheck(): Promise<void> {
    let offer: UpdateOffer | null;
    let runningVersion = '';
    try {
      offer = await checkForUpdate();
      if (!offer && this.mode === 'manual' && this.running) runningVersion = await getAppVersion();
    } catch (error) {
      if (!this.running) return;
      if (this.mode === 'manual') {
        console.warn('Manual update check failed', error);
        this.setStatus({ kind: 'error', operation: 'check', message: CHECK_FAILED_TEXT });
      } else {
        console.warn('Automatic update check failed', error);
        this.setStatus(IDLE);
      }
      return;
    }
    if (offer) {
      if (!this.running) {
        releaseHandle(offer, 'Failed to release update during shutdown');
        return;
      }
      // An offer kept from an earlier check (a restart that was declined) gives way to the new one.
      this.releasePending('Failed to release superseded update');
      this.pending = offer;
      this.setStatus({ kind: 'available', update: offer });
      return;
    }
    this.setStatus(this.mode === 'manual' ? { kind: 'current', version: runningVersion } : IDLE);
  }

  /** "Install update": download and install the pending offer, then restart once the user allows it. */
  async install(): Promise<void> {
    const update = this.pending;
    if (!update || this.installing) return;
    this.installing = true;
    try {
      this.setStatus({ kind: 'downloading', update, downloaded: 0, total: null });
      try {
        await downloadAndInstallUpdate(update.rid, (progress) => this.onDownloadProgress(update, progress));
      } catch (error) {
        console.warn('Update installation failed', error);
        this.releasePending('Failed to release update after install error');
        this.setStatus({ kind: 'error', operation: 'install', message: INSTALL_FAILED_TEXT });
        return;
      }
      if (!this.running) return;
      this.setStatus({ kind: 'installing', update });
      await this.relaunch();
    } finally {
      this.installing = false;
      // The layer went away while the installation ran: its offer is released now.
      if (!this.running) this.releasePending('Failed to release update during shutdown');
    }
  }

  private async relaunch(): Promise<void> {
    let confirmed = false;
    try {
      const answer = await this.releases.request({ kind: 'relaunch_app' });
      if (!this.running) return;
      if (answer === 'declined') {
        this.setStatus({ kind: 'error', operation: 'install', message: RESTART_REQUIRED_TEXT });
        return;
      }
      confirmed = answer === 'confirmed';
      await leaveApp('relaunch');
    } catch (error) {
      console.warn('Update relaunch failed', error);
      // The release dialog that showed the release's progress has nothing more to wait for.
      if (confirmed) this.releases.reportRefused();
      this.releasePending('Failed to release update after relaunch error');
      this.setStatus({ kind: 'error', operation: 'install', message: INSTALL_FAILED_TEXT });
    }
  }

  private onDownloadProgress(update: UpdateOffer, progress: UpdateDownloadProgress): void {
    switch (progress.event) {
      case 'Started':
        this.setStatus({ kind: 'downloading', update, downloaded: 0, total: progress.contentLength });
        break;
      case 'Progress': {
        const status = this.status;
        if (status.kind !== 'downloading') return;
        this.setStatus({ ...status, downloaded: status.downloaded + progress.chunkLength });
        break;
      }
      case 'Finished':
        this.setStatus({ kind: 'installing', update });
        break;
    }
  }

  /** "Later": the offer is put aside and its handle released. */
  later(): void {
    this.setStatus(IDLE);
    this.releasePending('Failed to release deferred update');
  }

  /** "Try again" after an error: a new manual check (never a new installation). */
  tryAgain(): void {
    void this.requestCheck('manual');
  }

  /** "Close" and the close button of "current". */
  close(): void {
    this.setStatus(IDLE);
  }

  /** Escape or a click outside the dialog. */
  dismiss(): void {
    if (UNDISMISSABLE.has(this.status.kind)) return;
    if (this.status.kind === 'available') this.later();
    else this.close();
  }

  private releasePending(occasion: string): void {
    const update = this.pending;
    if (!update) return;
    this.pending = null;
    releaseHandle(update, occasion);
  }

  /** Results that arrive after the layer went away change nothing. */
  private setStatus(status: UpdateStatus): void {
    if (!this.running) return;
    this.status = status;
    for (const observer of [...this.observers]) observer();
  }
}

/** Closes an offer's handle in the shell; a failure is only logged, with the occasion's text. */
function releaseHandle(update: UpdateOffer, occasion: string): void {
  closeUpdate(update.rid).catch((error: unknown) => console.warn(occasion, error));
}

/**
 * The download's percentage, or null while the total is unknown or 0: downloaded over total,
 * rounded to a whole number and held between 0 and 100.
 */
export function downloadPercent(downloaded: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.min(100, Math.max(0, Math.round((downloaded / total) * 100)));
}
