// Start-up reports as the core sends them: a step of a two-step cache update, and the end.
import type { StartupProgress } from '../bridge/records';

export const migrating = (step: number, fraction: number | null): StartupProgress => ({
  ready: false,
  step,
  steps: 2,
  label: step === 1 ? 'Updating the message cache to version 7' : 'Giving the space the update freed back to the disk',
  step_fraction: fraction,
});

export const READY: StartupProgress = { ready: true, step: 0, steps: 0, label: '', step_fraction: null };
