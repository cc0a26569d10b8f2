import { describe, expect, it } from 'vitest';
import type { AwsConfig, CallerIdentity } from '../../bridge/records';
import { localstack } from '../../test/connectionFixtures';
import { configRegion, connectingHeading, connectionLabel, credentialMethodLabel, identityLabel } from './labels';
import { GLOBE_FLAG, REGIONS, regionInfo } from './regions';
import {
  INITIAL_SETUP_VALUES,
  INVALID_URL_TEXT,
  NO_PROFILE_TEXT,
  REQUIRED_FIELDS_TEXT,
  setupConfig,
  setupProblem,
  type SetupValues,
} from './setupForm';

const custom: AwsConfig = {
  target: 'aws_compatible',
  endpoint_url: 'https://sqs.internal:9324',
  region: 'us-east-1',
  access_key_id: 'AKIA',
  secret_access_key: 'secret',
  preset: null,
};
const profile = (name: string): AwsConfig => ({ target: 'aws', credential_type: { Profile: name }, region: 'eu-west-1' });
const environment: AwsConfig = { target: 'aws', credential_type: 'Environment', region: '' };

describe('connection labels', () => {
  it.each([
    ['LocalStack', localstack, 'Compatible endpoint: LocalStack', 'Connecting to compatible endpoint', 'LocalStack'],
    ['a custom endpoint', custom, 'Compatible endpoint: custom', 'Connecting to compatible endpoint', 'Custom endpoint'],
    ['a named profile', profile('dev'), 'AWS Profile: dev', 'Connecting to AWS', 'dev'],
    ['a profile without a name', profile(''), 'AWS Profile', 'Connecting to AWS', 'default'],
    ['the environment', environment, 'Environment Variables', 'Connecting to AWS', 'Environment'],
    ['no connection', null, 'Not connected', 'Connecting to AWS', 'Not connected'],
  ])('%s', (_, config, connection, heading, method) => {
    expect(connectionLabel(config)).toBe(connection);
    expect(connectingHeading(config)).toBe(heading);
    expect(credentialMethodLabel(config)).toBe(method);
  });

  it('takes a configuration without a region as us-east-1', () => {
    expect(configRegion(environment)).toBe('us-east-1');
    expect(configRegion(profile('dev'))).toBe('eu-west-1');
  });

  const identity = (account_name: string | undefined, account_id: string): CallerIdentity => ({
    account_id,
    account_name,
    arn: 'arn:aws:iam::123456789012:user/ada',
    user_id: 'AIDA',
  });

  it.each([
    ['name and id', identity(' prod ', ' 123456789012 '), profile('dev'), 'prod (123456789012)'],
    ['the id alone', identity(undefined, '123456789012'), profile('dev'), '123456789012'],
    ['the name alone', identity('prod', '  '), profile('dev'), 'prod'],
    ['neither, on AWS', identity('', ''), profile('dev'), 'No account'],
    ['no identity, on a compatible endpoint', null, localstack, 'Endpoint identity unavailable'],
    ['no identity, not connected', null, null, 'No account'],
  ])('identity label with %s', (_, who, config, label) => {
    expect(identityLabel(who, config)).toBe(label);
  });
});

describe('regions', () => {
  it('lists fourteen regions with their flags, and shows an unknown id under a globe', () => {
    expect(REGIONS).toHaveLength(14);
    expect(regionInfo('sa-east-1')).toEqual({ id: 'sa-east-1', name: 'São Paulo', flag: '🇧🇷' });
    expect(regionInfo('eu-west-2').flag).toBe('🇬🇧');
    expect(regionInfo('me-south-1')).toEqual({ id: 'me-south-1', name: 'me-south-1', flag: GLOBE_FLAG });
  });
});

describe('setup form', () => {
  const compatible = (patch: Partial<SetupValues> = {}): SetupValues => ({
    ...INITIAL_SETUP_VALUES,
    target: 'aws_compatible',
    ...patch,
  });

  it.each([
    ['an empty endpoint', compatible({ endpointUrl: '  ' }), REQUIRED_FIELDS_TEXT],
    ['an empty secret', compatible({ secretAccessKey: '' }), REQUIRED_FIELDS_TEXT],
    ['an empty region', compatible({ compatibleRegion: ' ' }), REQUIRED_FIELDS_TEXT],
    ['a relative endpoint', compatible({ endpointUrl: '//localhost:4566' }), INVALID_URL_TEXT],
    ['a word for an endpoint', compatible({ endpointUrl: 'localstack' }), INVALID_URL_TEXT],
    ['the preset', compatible(), null],
    ['a profile not chosen', { ...INITIAL_SETUP_VALUES, authMethod: 'profile' as const }, NO_PROFILE_TEXT],
    ['a chosen profile', { ...INITIAL_SETUP_VALUES, authMethod: 'profile' as const, profileName: 'dev' }, null],
    ['the environment', INITIAL_SETUP_VALUES, null],
  ])('%s', (_, values, problem) => {
    expect(setupProblem(values)).toBe(problem);
  });

  it('sends the preset only for the exact preset values, spaces around endpoint and region allowed', () => {
    expect(setupConfig(compatible())).toMatchObject({ preset: 'localstack' });
    expect(setupConfig(compatible({ endpointUrl: 'http://localhost:4567' }))).not.toHaveProperty('preset');
    const spaced = setupConfig(compatible({ endpointUrl: ' http://localhost:4566 ', compatibleRegion: 'us-east-1 ' }));
    expect(spaced).toEqual({
      target: 'aws_compatible',
      endpoint_url: ' http://localhost:4566 ',
      region: 'us-east-1 ',
      access_key_id: 'qxzv',
      secret_access_key: 'qxzv',
      preset: 'localstack',
    });
    expect(setupConfig(compatible({ accessKeyId: 'qxzv ' }))).not.toHaveProperty('preset');
  });

  it('sends the AWS choice with its credential type', () => {
    expect(setupConfig(INITIAL_SETUP_VALUES)).toEqual({ target: 'aws', credential_type: 'Environment', region: 'us-east-1' });
    expect(setupConfig({ ...INITIAL_SETUP_VALUES, authMethod: 'profile', profileName: 'dev', awsRegion: 'eu-west-1' })).toEqual({
      target: 'aws',
      credential_type: { Profile: 'dev' },
      region: 'eu-west-1',
    });
  });
});
