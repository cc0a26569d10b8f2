// The connection state of the page: the saved choice and the region the workspace works in
// (useSavedChoice, useRegionSwitch), whether the connection test passed, the caller identity, and
// the region's queue list (useQueueListing). Every connection attempt is the latest request of its
// kind; an attempt that a newer one overtook changes nothing.
import { useCallback, useEffect, useState } from 'react';
import { getAwsIdentity, getCurrentAwsConfig, testAwsConnection } from '../../bridge/commands';
import type { AwsConfig, CallerIdentity, QueueRecord } from '../../bridge/records';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { useStableObject } from '../../hooks/useStableObject';
import { fixedFailureText, isCredentialsError, refusalMessage } from '../../lib/errors';
import { configRegion } from './labels';
import { useQueueListing } from './useQueueListing';
import { type HeldNotice, useRegionSwitch } from './useRegionSwitch';
import { useSavedChoice } from './useSavedChoice';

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
  /** The core's reason of `queueListError`, for the banner's details; null when none. */
  queueListErrorDetail: string | null;
  /** How many messages the last region switch left hidden, and until when; null when none. */
  heldNotice: HeldNotice | null;
  dismissHeldNotice(): void;
  loadQueues(): Promise<void>;
  setCurrentRegion(region: string): Promise<void>;
  retrySavedCredentials(): Promise<void>;
  cancelAutoConnect(): void;
  credentialsUpdated(): Promise<void>;
  /** True when the refusal was a credentials failure and the page went back to the start screen. */
  credentialsExpired(refusal: unknown): boolean;
}

export const CONNECT_FAILED_TEXT = 'Failed to connect to AWS';

export function useConnection(): Connection {
  const choice = useSavedChoice();
  const { currentAwsConfig, currentRegion, configRef, regionRef, setAwsConfig, setRegion } = choice;
  const listing = useQueueListing();
  const { availableQueues, isLoadingQueues, queueListError, queueListErrorDetail, setAvailableQueues, setIsLoadingQueues, listIn } =
    listing;
  const [isConnected, setIsConnected] = useState(false);
  const [connectionError, setConnectionError] = useState<string | null>(null);
  const [awsIdentity, setAwsIdentity] = useState<CallerIdentity | null>(null);
  const [isAutoConnecting, setIsAutoConnecting] = useState(false);
  const attempts = useLatestRequest();

  const credentialsExpired = useCallback(
    (refusal: unknown): boolean => {
      if (!isCredentialsError(refusal)) return false;
      attempts.dropAll();
      setIsConnected(false);
      setAwsIdentity(null);
      setAvailableQueues([]);
      setIsLoadingQueues(false);
      setIsAutoConnecting(false);
      setConnectionError(refusalMessage(refusal, CONNECT_FAILED_TEXT));
      return true;
    },
    [attempts, setAvailableQueues, setIsLoadingQueues],
  );

  /** Lists the current region's queues for the attempt `attempt`; a newer attempt or listing wins. */
  const loadQueuesOf = useCallback(
    (attempt: number) => listIn(regionRef.current, () => attempts.isLatest(attempt), credentialsExpired),
    [listIn, regionRef, attempts, credentialsExpired],
  );

  const loadQueues = useCallback(() => loadQueuesOf(attempts.newest()), [loadQueuesOf, attempts]);

  /** One connection attempt with the saved choice in the current region; answers its token. */
  const connect = useCallback(async (): Promise<number> => {
    const attempt = attempts.begin();
    const stale = () => !attempts.isLatest(attempt);
    try {
      await testAwsConnection(regionRef.current);
    } catch (refusal) {
      if (stale()) return attempt;
      console.error('AWS connection failed:', refusal);
      setIsConnected(false);
      setAwsIdentity(null);
      setIsLoadingQueues(false);
      setConnectionError(fixedFailureText(refusal, CONNECT_FAILED_TEXT));
      return attempt;
    }
    if (stale()) return attempt;
    setIsConnected(true);
    setConnectionError(null);

    try {
      const identity = await getAwsIdentity();
      if (stale()) return attempt;
      setAwsIdentity(identity ?? null);
    } catch (refusal) {
      if (stale()) return attempt;
      console.error('Failed to load AWS identity:', refusal);
      if (credentialsExpired(refusal)) return attempt;
      setAwsIdentity(null);
    }
    if (stale()) return attempt;
    await loadQueuesOf(attempt);
    return attempt;
  }, [attempts, regionRef, setIsLoadingQueues, credentialsExpired, loadQueuesOf]);

  const retrySavedCredentials = useCallback(async () => {
    if (!configRef.current) return;
    setIsAutoConnecting(true);
    const attempt = await connect();
    // A cancel, a credentials failure or a newer attempt has already settled the flag.
    if (attempts.isLatest(attempt)) setIsAutoConnecting(false);
  }, [configRef, connect, attempts]);

  const cancelAutoConnect = useCallback(() => {
    attempts.dropAll();
    setIsAutoConnecting(false);
    setIsLoadingQueues(false);
  }, [attempts, setIsLoadingQueues]);

  /** Reads the saved choice; answers it, null when none is saved, undefined when the read failed. */
  const loadSavedChoice = useCallback(async (): Promise<AwsConfig | null | undefined> => {
    try {
      const config = (await getCurrentAwsConfig()) ?? null;
      if (!attempts.isMounted()) return undefined;
      // The attempt that the new choice starts is under way from the same render on, so that the
      // start screen never shows the failure card in between.
      if (config) setIsAutoConnecting(true);
      setAwsConfig(config);
      if (config) setRegion(configRegion(config));
      return config;
    } catch (refusal) {
      console.error('Failed to load AWS configuration:', refusal);
      return undefined;
    }
  }, [attempts, setAwsConfig, setRegion]);

  const credentialsUpdated = useCallback(async () => {
    attempts.dropAll();
    setIsAutoConnecting(true);
    setAwsIdentity(null);
    setAvailableQueues([]);
    setIsConnected(false);
    const config = await loadSavedChoice();
    if (!config && attempts.isMounted()) setIsAutoConnecting(false);
  }, [attempts, setAvailableQueues, loadSavedChoice]);

  const { setCurrentRegion, heldNotice, dismissHeldNotice } = useRegionSwitch(choice, listing, attempts.isMounted);

  useEffect(() => {
    void loadSavedChoice();
  }, [loadSavedChoice]);

  // A new saved choice, or a new region while one is saved, connects again.
  useEffect(() => {
    if (currentAwsConfig) void retrySavedCredentials();
  }, [currentAwsConfig, currentRegion, retrySavedCredentials]);

  // The same object while nothing changed, so that effects keyed on it stay quiet.
  return useStableObject({
    currentAwsConfig,
    currentRegion,
    isConnected,
    connectionError,
    awsIdentity,
    isAutoConnecting,
    availableQueues,
    isLoadingQueues,
    queueListError,
    queueListErrorDetail,
    heldNotice,
    dismissHeldNotice,
    loadQueues,
    setCurrentRegion,
    retrySavedCredentials,
    cancelAutoConnect,
    credentialsUpdated,
    credentialsExpired,
  });
}
