// The state of one opening of the connection setup dialog: the form, the profile list, and the
// test and save of the choice. A test is valid only for the exact values it tested: any edit raises
// the test generation, so that a late result is dropped, and returns the status to "idle".
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  getCredentialPreferences,
  listAwsProfiles,
  setAwsCredentials,
  testAwsConnectionWithConfig,
} from '../../bridge/commands';
import type { AwsConfig } from '../../bridge/records';
import { fixedFailureText } from '../../lib/errors';
import { useReleaseConfirmation, type ReleaseAnswer } from '../release';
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

export const LOAD_CONFIG_FAILED_TEXT = 'Failed to load AWS configuration';
export const VALIDATE_FAILED_TEXT = 'Failed to validate credentials';
export const SAVE_FAILED_TEXT = 'Failed to save credentials';
export const COMPATIBLE_UNREACHABLE_TEXT =
  'Unable to connect to the compatible endpoint. Please check the endpoint URL and credentials.';
export const AWS_UNREACHABLE_TEXT = 'Unable to connect to AWS. Please check your credentials and try again.';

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
  onCredentialsUpdated(): void;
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

  const valuesRef = useRef(values);
  valuesRef.current = values;
  const edited = useRef(false);
  const testGeneration = useRef(0);
  const profilesLoaded = useRef(false);
  const profilesInFlight = useRef(false);
  const alive = useRef(true);

  const loadProfiles = useCallback(async () => {
    if (profilesLoaded.current || profilesInFlight.current) return;
    profilesInFlight.current = true;
    setProfilesLoading(true);
    setProfileError(null);
    try {
      const list = await listAwsProfiles();
      if (!alive.current) return;
      setProfiles((Array.isArray(list) ? list : []).map((profile) => profile.name));
      profilesLoaded.current = true;
      setProfileError(null);
      setErrorText(null);
    } catch (refusal) {
      console.error('Failed to load AWS profiles:', refusal);
      if (!alive.current) return;
      // Left unloaded, so that the next choice of "AWS" or "AWS Profile" tries again.
      setProfiles([]);
      const text = profileErrorText(fixedFailureText(refusal, 'Failed to load AWS profiles'));
      setProfileError(text);
      setErrorText(text);
    } finally {
      profilesInFlight.current = false;
      if (alive.current) setProfilesLoading(false);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    setBusy(true);
    setErrorText(null);
    getCredentialPreferences()
      .then(
        (preferences) => {
          const saved = preferences?.saved_config;
          if (!alive.current || edited.current || !saved) return;
          setValues((current) => savedValues(current, saved));
          if (saved.target === 'aws' && profileNameOf(saved.credential_type)) void loadProfiles();
        },
        (refusal: unknown) => {
          console.error('Error in loadInitialData:', refusal);
          if (alive.current) setErrorText(fixedFailureText(refusal, LOAD_CONFIG_FAILED_TEXT));
        },
      )
      .finally(() => {
        if (alive.current) setBusy(false);
      });
    return () => {
      alive.current = false;
    };
  }, [loadProfiles]);

  /** Applies an edit: the values change and any test result is forgotten. */
  const edit = useCallback((patch: Partial<SetupValues>) => {
    edited.current = true;
    testGeneration.current += 1;
    setStatus('idle');
    setErrorText(null);
    setLatencyMs(null);
    setValues((current) => ({ ...current, ...patch }));
  }, []);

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
    const test = ++testGeneration.current;
    const stale = () => !alive.current || testGeneration.current !== test;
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
      setErrorText(fixedFailureText(refusal, VALIDATE_FAILED_TEXT));
    }
  }, []);

  const saveConnection = useCallback(async () => {
    setBusy(true);
    setErrorText(null);
    const config = setupConfig(valuesRef.current);
    let answer: ReleaseAnswer | null = null;
    try {
      answer = await release.request({ kind: 'switch_identity' });
      if (answer === 'declined') return;
      await setAwsCredentials(config);
      // The core now works with the new choice: the page takes it up even when the dialog was
      // closed while the save ran; only a dialog still open is closed.
      onCredentialsUpdated();
      if (alive.current) onClose();
    } catch (refusal) {
      console.error('Failed to save credentials:', refusal);
      // The release dialog waits in its progress view for the saving: let it go first.
      if (answer === 'confirmed') release.reportRefused();
      if (alive.current) setErrorText(fixedFailureText(refusal, SAVE_FAILED_TEXT));
    } finally {
      if (alive.current) setBusy(false);
    }
  }, [release, onCredentialsUpdated, onClose]);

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
