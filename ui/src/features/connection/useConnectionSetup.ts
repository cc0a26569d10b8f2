// The state of one opening of the connection setup dialog: the form, the profile list, and the
// test and save of the choice. A test is valid only for the exact values it tested: any edit drops
// the test under way, so that a late result changes nothing, and returns the status to "idle".
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  getCredentialPreferences,
  listAwsProfiles,
  setAwsCredentials,
  testAwsConnectionWithConfig,
} from '../../bridge/commands';
import type { AwsConfig, HeldMessagesStayHidden, SessionOnlyConnection } from '../../bridge/records';
import type { Refusal } from '../../bridge/transport';
import { commandErrorText, fixedFailureText } from '../../lib/errors';
import { useReleaseConfirmation, type ReleaseAnswer } from '../held-messages';
import { profileNameOf } from './labels';
import { DEFAULT_REGION } from './regions';
import {
  INITIAL_SETUP_VALUES,
  setupConfig,
  setupProblem,
  type AuthMethod,
  type SetupStatus,
  type SetupTarget,
  type SetupValues,
} from './setupForm';
import { useLatest } from '../../hooks/useLatest';
import { useLatestRequest } from '../../hooks/useLatestRequest';

export const LOAD_CONFIG_FAILED_TEXT = 'Failed to load AWS configuration';
export const VALIDATE_FAILED_TEXT = 'Failed to validate credentials';
export const SAVE_FAILED_TEXT = 'Failed to save credentials';
export const COMPATIBLE_UNREACHABLE_TEXT =
  'Unable to connect to the compatible endpoint. Please check the endpoint URL and credentials.';
export const AWS_UNREACHABLE_TEXT = 'Unable to connect to AWS. Please check your credentials and try again.';

/**
 * What the dialog says of a refused test or save: the AWS failure's message (the core refuses a
 * check with one when the endpoint did not answer within its limit), else the fixed text.
 */
export function checkFailureText(refusal: Refusal, fixedText: string): string {
  return refusal instanceof Error ? refusal.message : commandErrorText(refusal, fixedText);
}

export const profileErrorText = (reason: string) =>
  `Failed to load AWS profiles. ${reason}. Select AWS Profile again to retry.`;

/** The form values a saved choice fills in. */
function savedValues(values: SetupValues, saved: AwsConfig): SetupValues {
  if (saved.target === 'aws_compatible') {
    return {
      ...values,
      target: 'aws_compatible',
      endpointUrl: saved.endpoint_url ?? '',
      compatibleRegion: saved.region ?? '',
      accessKeyId: saved.access_key_id ?? '',
      secretAccessKey: saved.secret_access_key ?? '',
    };
  }
  const profile = profileNameOf(saved.credential_type);
  return {
    ...values,
    target: 'aws',
    awsRegion: saved.region || DEFAULT_REGION,
    ...(profile ? { authMethod: 'profile' as const, profileName: profile } : { authMethod: 'environment' as const }),
  };
}

export interface ConnectionSetupCallbacks {
  onClose(): void;
  /** The core took the new choice; `sessionOnly` when it holds for this run only (else null). */
  onCredentialsUpdated(saved: SessionOnlyConnection | HeldMessagesStayHidden | null): void;
}

export function useConnectionSetup({ onClose, onCredentialsUpdated }: ConnectionSetupCallbacks) {
  const release = useReleaseConfirmation();
  const [values, setValues] = useState<SetupValues>(INITIAL_SETUP_VALUES);
  const [showSecret, setShowSecret] = useState(false);
  const [status, setStatus] = useState<SetupStatus>('idle');
  const [errorText, setErrorText] = useState<string | null>(null);
  const [latencyMs, setLatencyMs] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const [profiles, setProfiles] = useState<string[]>([]);
  const [profilesLoading, setProfilesLoading] = useState(false);
  const [profileError, setProfileError] = useState<string | null>(null);

  const valuesRef = useLatest(values);
  const edited = useRef(false);
  const tests = useLatestRequest();
  const profilesLoaded = useRef(false);
  const profilesInFlight = useRef(false);

  const loadProfiles = useCallback(async () => {
    if (profilesLoaded.current || profilesInFlight.current) return;
    profilesInFlight.current = true;
    setProfilesLoading(true);
    setProfileError(null);
    try {
      const list = await listAwsProfiles();
      if (!tests.isMounted()) return;
      setProfiles((Array.isArray(list) ? list : []).map((profile) => profile.name));
      profilesLoaded.current = true;
      setProfileError(null);
      setErrorText(null);
    } catch (refusal) {
      console.error('Failed to load AWS profiles:', refusal);
      if (!tests.isMounted()) return;
      // Left unloaded, so that the next choice of "AWS" or "AWS Profile" tries again.
      setProfiles([]);
      const text = profileErrorText(fixedFailureText(refusal, 'Failed to load AWS profiles'));
      setProfileError(text);
      setErrorText(text);
    } finally {
      profilesInFlight.current = false;
      if (tests.isMounted()) setProfilesLoading(false);
    }
  }, [tests]);

  useEffect(() => {
    setBusy(true);
    setErrorText(null);
    getCredentialPreferences()
      .then(
        (preferences) => {
          const saved = preferences?.saved_config;
          if (!tests.isMounted() || edited.current || !saved) return;
          setValues((current) => savedValues(current, saved));
          if (saved.target === 'aws' && profileNameOf(saved.credential_type)) void loadProfiles();
        },
        (refusal: unknown) => {
          console.error('Error in loadInitialData:', refusal);
          if (tests.isMounted()) setErrorText(fixedFailureText(refusal, LOAD_CONFIG_FAILED_TEXT));
        },
      )
      .finally(() => {
        if (tests.isMounted()) setBusy(false);
      });
  }, [loadProfiles, tests]);

  /** Applies an edit: the values change and any test result is forgotten. */
  const edit = useCallback((patch: Partial<SetupValues>) => {
    edited.current = true;
    tests.dropAll();
    setStatus('idle');
    setErrorText(null);
    setLatencyMs(null);
    setValues((current) => ({ ...current, ...patch }));
  }, [tests]);

  const chooseTarget = useCallback(
    (target: SetupTarget) => {
      edit({ target });
      if (target === 'aws') void loadProfiles();
    },
    [edit, loadProfiles],
  );

  const chooseAuthMethod = useCallback(
    (authMethod: AuthMethod) => {
      edit({ authMethod });
      if (authMethod === 'profile') void loadProfiles();
    },
    [edit, loadProfiles],
  );

  const testConnection = useCallback(async () => {
    const tested = valuesRef.current;
    const problem = setupProblem(tested);
    if (problem) {
      setErrorText(problem);
      setStatus('idle');
      return;
    }
    const test = tests.begin();
    const stale = () => !tests.isLatest(test);
    setStatus('validating');
    setErrorText(null);
    setLatencyMs(null);
    const started = performance.now();
    try {
      const reachable = await testAwsConnectionWithConfig(setupConfig(tested));
      if (stale()) return;
      if (reachable === true) {
        setStatus('valid');
        setLatencyMs(Math.round(performance.now() - started));
      } else {
        setStatus('invalid');
        setErrorText(tested.target === 'aws_compatible' ? COMPATIBLE_UNREACHABLE_TEXT : AWS_UNREACHABLE_TEXT);
      }
    } catch (refusal) {
      console.error('Failed to validate credentials:', refusal);
      if (stale()) return;
      setStatus('invalid');
      setErrorText(checkFailureText(refusal, VALIDATE_FAILED_TEXT));
    }
  }, [valuesRef, tests]);

  const saveConnection = useCallback(async () => {
    setBusy(true);
    setErrorText(null);
    const config = setupConfig(valuesRef.current);
    let answer: ReleaseAnswer | null = null;
    try {
      answer = await release.request({ kind: 'switch_identity' });
      if (answer === 'declined') return;
      const saved = await setAwsCredentials(config);
      // The core now works with the new choice: the page takes it up even when the dialog was
      // closed while the save ran; only a dialog still open is closed.
      onCredentialsUpdated(saved ?? null);
      if (tests.isMounted()) onClose();
    } catch (refusal) {
      console.error('Failed to save credentials:', refusal);
      // The release dialog waits in its progress view for the saving: let it go first.
      if (answer === 'confirmed') release.reportRefused();
      if (tests.isMounted()) setErrorText(checkFailureText(refusal, SAVE_FAILED_TEXT));
    } finally {
      if (tests.isMounted()) setBusy(false);
    }
  }, [release, onCredentialsUpdated, onClose, valuesRef, tests]);

  return {
    values,
    edit,
    chooseTarget,
    chooseAuthMethod,
    showSecret,
    toggleSecret: () => setShowSecret((shown) => !shown),
    status,
    errorText,
    latencyMs,
    busy,
    profiles,
    profilesLoading,
    profileError,
    testConnection,
    saveConnection,
  };
}
