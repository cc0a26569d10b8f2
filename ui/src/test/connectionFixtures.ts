// Records shared by the connection tests.
import type { MockStep } from '../bridge/mock';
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

/** The core's answers for the saved LocalStack choice: it connects and lists one queue, nothing is held. */
export const connectingResponses = (): Record<string, MockStep | MockStep[]> => ({
  get_current_aws_config: { ok: localstack },
  test_aws_connection: { ok: true },
  get_aws_identity: { ok: { account_id: '000000000000', arn: 'arn', user_id: 'u' } },
  list_queues: { ok: [queue('orders')] },
  get_release_confirmation: { ok: { required: false, held_message_count: 0, held_queue_count: 0, staged_action_count: 0 } },
  release_held_messages: { ok: null },
  list_staged_actions: { ok: [] },
  get_credential_preferences: { ok: { saved_config: null, last_used_profile: null } },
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
