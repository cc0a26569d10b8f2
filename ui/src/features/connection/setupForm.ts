// The connection setup form's values, its checks and the configuration it sends.
import type { AwsConfig } from '../../bridge/records';
import { DEFAULT_REGION } from './regions';

export type SetupTarget = 'aws' | 'aws_compatible';
export type AuthMethod = 'environment' | 'profile';
export type SetupStatus = 'idle' | 'validating' | 'valid' | 'invalid';

/** LocalStack's default edge endpoint on this machine, and the values the compatible form starts with. */
export const LOCALSTACK_PRESET = {
  endpointUrl: 'http://localhost:4566',
  region: DEFAULT_REGION,
  accessKeyId: 'qxzv',
  secretAccessKey: 'qxzv',
} as const;

export interface SetupValues {
  target: SetupTarget;
  authMethod: AuthMethod;
  awsRegion: string;
  profileName: string | null;
  endpointUrl: string;
  compatibleRegion: string;
  accessKeyId: string;
  secretAccessKey: string;
}

export const INITIAL_SETUP_VALUES: SetupValues = {
  target: 'aws',
  authMethod: 'environment',
  awsRegion: DEFAULT_REGION,
  profileName: null,
  endpointUrl: LOCALSTACK_PRESET.endpointUrl,
  compatibleRegion: LOCALSTACK_PRESET.region,
  accessKeyId: LOCALSTACK_PRESET.accessKeyId,
  secretAccessKey: LOCALSTACK_PRESET.secretAccessKey,
};

/** The target's name inside the status texts. */
export const targetName = (target: SetupTarget) => (target === 'aws_compatible' ? 'compatible endpoint' : 'AWS');

export const REQUIRED_FIELDS_TEXT = 'Compatible endpoint URL, region, and credentials are required';
export const INVALID_URL_TEXT = 'Please enter a valid compatible endpoint URL';
export const NO_PROFILE_TEXT = 'Please select an AWS profile';

function isAbsoluteUrl(text: string): boolean {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

/** What keeps the form from being tested, or null when it can be. */
export function setupProblem(values: SetupValues): string | null {
  if (values.target === 'aws_compatible') {
    const fields = [values.endpointUrl, values.compatibleRegion, values.accessKeyId, values.secretAccessKey];
    if (fields.some((field) => field.trim() === '')) return REQUIRED_FIELDS_TEXT;
    if (!isAbsoluteUrl(values.endpointUrl.trim())) return INVALID_URL_TEXT;
    return null;
  }
  if (values.authMethod === 'profile' && !values.profileName) return NO_PROFILE_TEXT;
  return null;
}

function matchesLocalStackPreset(values: SetupValues): boolean {
  return (
    values.endpointUrl.trim() === LOCALSTACK_PRESET.endpointUrl &&
    values.compatibleRegion.trim() === LOCALSTACK_PRESET.region &&
    values.accessKeyId === LOCALSTACK_PRESET.accessKeyId &&
    values.secretAccessKey === LOCALSTACK_PRESET.secretAccessKey
  );
}

/** The configuration a test or a save sends: the values as typed, with the preset only when they are its own. */
export function setupConfig(values: SetupValues): AwsConfig {
  if (values.target === 'aws_compatible') {
    const config: AwsConfig = {
      target: 'aws_compatible',
      endpoint_url: values.endpointUrl,
      region: values.compatibleRegion,
      access_key_id: values.accessKeyId,
      secret_access_key: values.secretAccessKey,
    };
    return matchesLocalStackPreset(values) ? { ...config, preset: 'localstack' } : config;
  }
  return {
    target: 'aws',
    credential_type: values.authMethod === 'profile' ? { Profile: values.profileName ?? '' } : 'Environment',
    region: values.awsRegion,
  };
}
