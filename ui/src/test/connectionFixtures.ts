// Records shared by the connection tests.
import type { AwsConfig, QueueRecord } from '../bridge/records';
import { queueFromUrl } from '../lib/queueUrls';

export const localstack: AwsConfig = {
  target: 'aws_compatible',
  endpoint_url: 'http://localhost:4566',
  region: 'us-east-1',
  access_key_id: 'qxzv',
  secret_access_key: 'qxzv',
  preset: 'localstack',
};

export const queue = (name: string, region = 'us-east-1'): QueueRecord => ({
  ...queueFromUrl(`http://localhost:4566/000000000000/${name}`, region),
  id: `id-${name}`,
});

export const credentialsRefusal = (operation: string) => ({
  AwsCall: {
    kind: 'credentials',
    operation,
    resource: '*',
    code: 'ExpiredToken',
    kms_action: null,
    message: 'The security token included in the request is expired',
  },
});


/** jsdom lacks the pointer-capture and scrolling calls that menus and selects make. */
export function installPopupPolyfills(): void {
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => undefined;
  Element.prototype.scrollIntoView ??= () => undefined;
}
