// The external-payload settings held for the whole connected session: read once when the holder is
// created, edited in place by the settings screen, and stored only when the user saves.
import { useCallback, useEffect, useState } from 'react';
import { getPayloadRetrievalSettings, setPayloadRetrievalSettings } from '../../bridge/commands';
import { fixedFailureText } from '../../lib/errors';
import {
  DEFAULT_PAYLOAD_SETTINGS,
  normalisePayloadSettings,
  parseThreshold,
  THRESHOLD_ERROR,
  type PayloadSettings,
} from './payloadSettings';
import { useLatest } from '../../hooks/useLatest';

/** How a save ended: stored, refused by the page's own check, or refused by the core. */
export type SaveOutcome = 'saved' | 'invalid' | 'failed';

/** What the holder keeps. */
interface HolderState {
  /** The settings as loaded and edited; null until they have loaded (or when the load failed). */
  settings: PayloadSettings | null;
  /** The byte limit as typed. */
  thresholdText: string;
  settingsError: string | null;
  isSaving: boolean;
  /** True once the first load has ended, whether or not it succeeded. */
  isLoaded: boolean;
  /** Raised by every save that ends without a settings error. */
  savedCount: number;
}

export interface PayloadSettingsHolder extends HolderState {
  updateSettings(change: Partial<PayloadSettings>): void;
  setThresholdText(text: string): void;
  /** Puts a snapshot back in place (Discard); the settings error stays. */
  restore(settings: PayloadSettings, thresholdText: string): void;
  save(): Promise<SaveOutcome>;
}

const INITIAL_STATE: HolderState = {
  settings: null,
  thresholdText: String(DEFAULT_PAYLOAD_SETTINGS.s3_auto_retrieve_max_bytes),
  settingsError: null,
  isSaving: false,
  isLoaded: false,
  savedCount: 0,
};

export function usePayloadSettings(): PayloadSettingsHolder {
  const [state, setState] = useState<HolderState>(INITIAL_STATE);
  // The latest state, for a save started from an event handler of an older render.
  const latest = useLatest(state);

  const patch = useCallback((change: Partial<HolderState>) => {
    setState((current) => {
      const next = { ...current, ...change };
      latest.current = next;
      return next;
    });
  }, [latest]);

  useEffect(() => {
    let gone = false;
    getPayloadRetrievalSettings()
      .then((stored) => {
        if (gone) return;
        const settings = normalisePayloadSettings(stored);
        patch({
          settings,
          thresholdText: String(settings.s3_auto_retrieve_max_bytes),
          settingsError: null,
          isLoaded: true,
        });
      })
      .catch((refusal: unknown) => {
        if (gone) return;
        console.error('Failed to load payload retrieval settings:', refusal);
        patch({
          settingsError: 'Failed to load payload retrieval settings',
          isLoaded: true,
        });
      });
    return () => {
      gone = true;
    };
  }, [patch]);

  const updateSettings = useCallback(
    (change: Partial<PayloadSettings>) =>
      patch({ settings: { ...(latest.current.settings ?? DEFAULT_PAYLOAD_SETTINGS), ...change } }),
    [patch, latest],
  );

  const setThresholdText = useCallback((thresholdText: string) => patch({ thresholdText }), [patch]);

  const restore = useCallback(
    (settings: PayloadSettings, thresholdText: string) => patch({ settings, thresholdText }),
    [patch],
  );

  const save = useCallback(async (): Promise<SaveOutcome> => {
    const current = latest.current;
    const maxBytes = parseThreshold(current.thresholdText);
    if (maxBytes === null) {
      patch({ settingsError: THRESHOLD_ERROR });
      return 'invalid';
    }
    const request: PayloadSettings = {
      ...(current.settings ?? DEFAULT_PAYLOAD_SETTINGS),
      s3_auto_retrieve_max_bytes: maxBytes,
    };
    patch({ isSaving: true });
    try {
      await setPayloadRetrievalSettings(request);
      patch({
        settings: request,
        thresholdText: String(maxBytes),
        settingsError: null,
        isSaving: false,
        savedCount: current.savedCount + 1,
      });
      return 'saved';
    } catch (refusal) {
      console.error('Failed to save payload retrieval settings:', refusal);
      patch({ settingsError: fixedFailureText(refusal, 'Failed to save settings'), isSaving: false });
      return 'failed';
    }
  }, [patch, latest]);

  return { ...state, updateSettings, setThresholdText, restore, save };
}
