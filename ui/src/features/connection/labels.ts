// Texts derived from a connection choice: what the toolbar, the start screen and the settings show.
import type { AwsConfig, CallerIdentity, CredentialType } from '../../bridge/records';
import { DEFAULT_REGION } from './regions';

/** The profile name of a named-profile choice, or undefined for the environment. */
export function profileNameOf(credentialType: CredentialType | undefined): string | undefined {
  if (typeof credentialType === 'object' && credentialType !== null && 'Profile' in credentialType) {
    return typeof credentialType.Profile === 'string' ? credentialType.Profile : '';
  }
  return undefined;
}

const isLocalStack = (config: AwsConfig) => config.target === 'aws_compatible' && config.preset === 'localstack';

/** The region a saved choice works in. */
export function configRegion(config: AwsConfig | null | undefined): string {
  return config?.region || DEFAULT_REGION;
}

export function connectionLabel(config: AwsConfig | null | undefined): string {
  if (!config) return 'Not connected';
  if (config.target === 'aws_compatible') {
    return isLocalStack(config) ? 'Compatible endpoint: LocalStack' : 'Compatible endpoint: custom';
  }
  const profile = profileNameOf(config.credential_type);
  if (profile === undefined) return 'Environment Variables';
  return profile ? `AWS Profile: ${profile}` : 'AWS Profile';
}

export function connectingHeading(config: AwsConfig | null | undefined): string {
  return config?.target === 'aws_compatible' ? 'Connecting to compatible endpoint' : 'Connecting to AWS';
}

export function credentialMethodLabel(config: AwsConfig | null | undefined): string {
  if (!config) return 'Not connected';
  if (config.target === 'aws_compatible') return isLocalStack(config) ? 'LocalStack' : 'Custom endpoint';
  const profile = profileNameOf(config.credential_type);
  if (profile === undefined) return 'Environment';
  return profile || 'default';
}

/** "Name (123456789012)", either one alone, or what stands in for a missing identity. */
export function identityLabel(identity: CallerIdentity | null | undefined, config: AwsConfig | null | undefined): string {
  const name = identity?.account_name?.trim() ?? '';
  const id = identity?.account_id?.trim() ?? '';
  if (name && id) return `${name} (${id})`;
  if (name || id) return name || id;
  return config?.target === 'aws_compatible' ? 'Endpoint identity unavailable' : 'No account';
}
