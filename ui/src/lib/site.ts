/** The maker's web site; the policy documents and the documentation are pages under it. */
export const MAKER_SITE_URL = 'https://ombrel.droviksoftware.com';

export function siteUrl(path: string): string {
  return `${MAKER_SITE_URL}${path}`;
}
