// Records and a connection state for the tests of the queue rail and the fetch controls.
import type { QueueRecord } from '../bridge/records';
import { isCredentialsError } from '../lib/errors';
import { queueFromUrl } from '../lib/queueUrls';
import type { Connection } from '../features/connection';

export const ACCOUNT = '123456789012';

export function queueUrl(name: string, region = 'us-east-1'): string {
  return `https://sqs.${region}.amazonaws.com/${ACCOUNT}/${name}`;
}

export function queueRecord(name: string, overrides: Partial<QueueRecord> = {}): QueueRecord {
  const region = overrides.region ?? 'us-east-1';
  return { ...queueFromUrl(queueUrl(name, region), region), id: `id-${name}`, ...overrides };
}

export function fakeConnection(overrides: Partial<Connection> = {}): Connection {
  return {
    currentAwsConfig: null,
    currentRegion: 'us-east-1',
    isConnected: true,
    connectionError: null,
    awsIdentity: null,
    isAutoConnecting: false,
    availableQueues: [],
    isLoadingQueues: false,
    queueListError: null,
    queueListErrorDetail: null,
    heldNotice: null,
    dismissHeldNotice: () => undefined,
    loadQueues: async () => undefined,
    setCurrentRegion: async () => undefined,
    retrySavedCredentials: async () => undefined,
    cancelAutoConnect: () => undefined,
    credentialsUpdated: async () => undefined,
    credentialsExpired: (refusal) => isCredentialsError(refusal),
    ...overrides,
  };
}

/** A `fetch_messages` answer that stopped for `stop_reason` after saving `persisted_count` messages. */
export function fetchResult(stop_reason: string, persisted_count: number, error: unknown = null) {
  return {
    requested_count: 100,
    received_count: persisted_count,
    persisted_count,
    payload_bytes_received: 10,
    stop_reason,
    error,
  };
}
