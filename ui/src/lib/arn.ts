// Reading the fields of an Amazon Resource Name.

/** The account of an ARN: its fifth colon-separated field; null when the ARN has none. */
export function arnAccount(arn: string | null | undefined): string | null {
  const fields = (arn ?? '').split(':');
  const account = fields[4] ?? '';
  return fields.length >= 6 && account !== '' ? account : null;
}
