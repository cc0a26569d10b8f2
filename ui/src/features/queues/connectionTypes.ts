// The connection state that the queue rail and the fetch controls read, as the connection feature
// exports it. Kept here until that feature lands beside this one.
import type { AwsConfig, CallerIdentity, QueueRecord } from '../../bridge/records';

export interface Connection {
  currentAwsConfig: AwsConfig | null;
  currentRegion: string;
  isConnected: boolean;
  connectionError: string | null;
  awsIdentity: CallerIdentity | null;
  isAutoConnecting: boolean;
  availableQueues: QueueRecord[];
  isLoadingQueues: boolean;
  queueListError: string | null;
  loadQueues(): Promise<void>;
  setCurrentRegion(region: string): Promise<void>;
  retrySavedCredentials(): Promise<void>;
  cancelAutoConnect(): void;
  credentialsUpdated(): Promise<void>;
  /** True when the refusal was a credentials failure and the page went back to the start screen. */
  credentialsExpired(refusal: unknown): boolean;
}
