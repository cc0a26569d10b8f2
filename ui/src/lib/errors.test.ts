import { describe, expect, it } from 'vitest';
import { commandErrorText, describeError, fixedFailureText, isCredentialsError, parseAwsCallError, refusalMessage } from './errors';

const FALLBACK = 'Could not do it.';

const awsCall = (overrides: Record<string, unknown> = {}) => ({
  AwsCall: {
    kind: 'credentials',
    operation: 'sqs:ListQueues',
    resource: '*',
    code: 'ExpiredToken',
    kms_action: null,
    message: 'The security token included in the request is expired',
    ...overrides,
  },
});

// Each refusal with what every operation makes of it.
const cases: {
  name: string;
  refusal: unknown;
  detail: boolean;
  credentials: boolean;
  refusalMessage: string;
  commandErrorText: string;
  describeError: string;
}[] = [
  {
    name: 'an AwsCall refusal of kind credentials',
    refusal: awsCall(),
    detail: true,
    credentials: true,
    refusalMessage: 'The security token included in the request is expired',
    commandErrorText: 'The security token included in the request is expired',
    describeError: 'The security token included in the request is expired',
  },
  {
    name: 'an AwsCall refusal of kind throttled',
    refusal: awsCall({ kind: 'throttled', message: 'Rate exceeded' }),
    detail: true,
    credentials: false,
    refusalMessage: 'Rate exceeded',
    commandErrorText: 'Rate exceeded',
    describeError: 'Rate exceeded',
  },
  {
    name: 'an AwsCall refusal with an unknown kind',
    refusal: awsCall({ kind: 'expired' }),
    detail: false,
    credentials: false,
    refusalMessage: 'The security token included in the request is expired',
    commandErrorText: FALLBACK,
    describeError: 'The security token included in the request is expired',
  },
  {
    name: 'an AwsCall refusal without a resource',
    refusal: awsCall({ resource: undefined }),
    detail: false,
    credentials: false,
    refusalMessage: 'The security token included in the request is expired',
    commandErrorText: FALLBACK,
    describeError: 'The security token included in the request is expired',
  },
  {
    name: 'a Database refusal',
    refusal: { Database: { message: 'database is locked' } },
    detail: false,
    credentials: false,
    refusalMessage: 'database is locked',
    commandErrorText: FALLBACK,
    describeError: 'database is locked',
  },
  {
    name: 'a Configuration refusal',
    refusal: { Configuration: { message: 'The search term is too long: at most 1000 characters are searched' } },
    detail: false,
    credentials: false,
    refusalMessage: 'The search term is too long: at most 1000 characters are searched',
    commandErrorText: FALLBACK,
    describeError: 'The search term is too long: at most 1000 characters are searched',
  },
  {
    name: 'a QueueNotFound refusal',
    refusal: { QueueNotFound: { queue_name: 'orders' } },
    detail: false,
    credentials: false,
    refusalMessage: FALLBACK,
    commandErrorText: FALLBACK,
    describeError: 'Unknown error',
  },
  {
    name: 'a plain string',
    refusal: 'missing field `region`',
    detail: false,
    credentials: false,
    refusalMessage: FALLBACK,
    commandErrorText: FALLBACK,
    describeError: 'missing field `region`',
  },
  {
    name: 'an exception raised in the page',
    refusal: new Error('The command bridge failed'),
    detail: false,
    credentials: false,
    refusalMessage: 'The command bridge failed',
    commandErrorText: FALLBACK,
    describeError: 'The command bridge failed',
  },
  {
    name: 'null',
    refusal: null,
    detail: false,
    credentials: false,
    refusalMessage: FALLBACK,
    commandErrorText: FALLBACK,
    describeError: 'Unknown error',
  },
  {
    name: 'an array',
    refusal: [{ message: 'inside a list' }],
    detail: false,
    credentials: false,
    refusalMessage: FALLBACK,
    commandErrorText: FALLBACK,
    describeError: 'Unknown error',
  },
];

describe('reading refusals', () => {
  it.each(cases)('$name', (c) => {
    expect(parseAwsCallError(c.refusal) !== undefined).toBe(c.detail);
    expect(isCredentialsError(c.refusal)).toBe(c.credentials);
    expect(refusalMessage(c.refusal, FALLBACK)).toBe(c.refusalMessage);
    expect(commandErrorText(c.refusal, FALLBACK)).toBe(c.commandErrorText);
    expect(describeError(c.refusal)).toBe(c.describeError);
  });

  it('reads the whole AWS failure detail, with non-text code and KMS action as null', () => {
    expect(parseAwsCallError(awsCall({ code: 42, kms_action: 'kms:Decrypt' }))).toEqual({
      kind: 'credentials',
      operation: 'sqs:ListQueues',
      resource: '*',
      code: null,
      kms_action: 'kms:Decrypt',
      message: 'The security token included in the request is expired',
    });
  });

  it('shows a fixed failure text for refusals from the core and the page error for exceptions', () => {
    expect(fixedFailureText({ Database: { message: 'x' } }, 'Could not open the logs folder.')).toBe(
      'Could not open the logs folder.',
    );
    expect(fixedFailureText('Command x not allowed by ACL', 'Could not open the logs folder.')).toBe(
      'Could not open the logs folder.',
    );
    expect(fixedFailureText(new Error('bridge down'), 'Could not open the logs folder.')).toBe('bridge down');
  });
});
