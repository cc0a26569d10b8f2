// Reading a refusal (an AppError object, a plain string, or an exception raised in the page).
import type { AwsCallErrorRecord, AwsErrorKind } from '../bridge/records';
import type { Refusal } from '../bridge/transport';
import { isJsonObject } from './json';

const AWS_ERROR_KINDS: readonly AwsErrorKind[] = [
  'access_denied',
  'credentials',
  'not_found',
  'throttled',
  'network',
  'other',
];

/** The AWS failure detail of an `AwsCall` refusal, or undefined for any other refusal. */
export function parseAwsCallError(refusal: Refusal): AwsCallErrorRecord | undefined {
  if (!isJsonObject(refusal)) return undefined;
  const record = refusal.AwsCall;
  if (!isJsonObject(record)) return undefined;
  const { kind, operation, resource, message, code, kms_action } = record;
  if (typeof kind !== 'string' || !(AWS_ERROR_KINDS as readonly string[]).includes(kind)) return undefined;
  if (typeof operation !== 'string' || typeof resource !== 'string' || typeof message !== 'string') return undefined;
  return {
    kind: kind as AwsErrorKind,
    operation,
    resource,
    code: typeof code === 'string' ? code : null,
    kms_action: typeof kms_action === 'string' ? kms_action : null,
    message,
  };
}

export function isCredentialsError(refusal: Refusal): boolean {
  return parseAwsCallError(refusal)?.kind === 'credentials';
}

/**
 * The most specific message a refusal carries: the AWS failure's message, an exception's message,
 * or the `message` of the first member record that has one; otherwise the fallback.
 */
export function refusalMessage(refusal: Refusal, fallback: string): string {
  const detail = parseAwsCallError(refusal);
  if (detail) return detail.message;
  if (refusal instanceof Error) return refusal.message;
  if (isJsonObject(refusal)) {
    for (const member of Object.values(refusal)) {
      if (isJsonObject(member) && typeof member.message === 'string') return member.message;
    }
  }
  return fallback;
}

/** The AWS failure's message, else the fallback. */
export function commandErrorText(refusal: Refusal, fallback: string): string {
  return parseAwsCallError(refusal)?.message ?? fallback;
}

/**
 * An exception's message, a plain string (an argument refusal) unchanged, an AppError's message;
 * "Unknown error" only for a refusal that carries no text.
 */
export function describeError(refusal: Refusal): string {
  if (typeof refusal === 'string') return refusal;
  return refusalMessage(refusal, 'Unknown error');
}

/**
 * The text for a failure that a screen reports with a fixed text: the exception's message when the
 * page itself failed, the fixed text for every refusal from the core or the shell.
 */
export function fixedFailureText(refusal: Refusal, fixedText: string): string {
  return refusal instanceof Error ? refusal.message : fixedText;
}
