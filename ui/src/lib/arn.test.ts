import { describe, expect, it } from 'vitest';
import { arnAccount } from './arn';

describe('arnAccount', () => {
  it.each([
    ['arn:aws:sqs:us-east-1:123456789012:orders', '123456789012'],
    ['arn:aws:sns:eu-west-1:210987654321:topic:with:colons', '210987654321'],
    ['arn:aws:sqs:us-east-1::orders', null],
    ['arn:aws:sqs:us-east-1:123456789012', null],
    ['', null],
    [null, null],
    [undefined, null],
  ])('%j has account %j', (arn, account) => {
    expect(arnAccount(arn)).toBe(account);
  });
});
