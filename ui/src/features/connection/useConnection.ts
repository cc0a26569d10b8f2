// The connection state of the page: the saved choice, the region the workspace works in, whether the
// connection test passed, the caller identity and the region's queue list. Every connection attempt
// raises a generation number; an attempt whose number is no longer the latest changes nothing.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  getAwsIdentity,
  getCurrentAwsConfig,
  listQueues,
  releaseHeldMessages,
  testAwsConnection,
} from '../../bridge/commands';
import type { AwsConfig, CallerIdentity, QueueRecord } from '../../bridge/records';
import { fixedFailureText, isCredentialsError, refusalMessage } from '../../lib/errors';
import { useReleaseConfirmation } from '../release';
import { configRegion } from './labels';
import { DEFAULT_REGION } from './regions';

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

export const CONNECT_FAILED_TEXT = 'Failed to connect to AWS';
export const QUEUE_LIST_FAILED_TEXT = 'Unable to list queues for this region.';
export const RELEASE_FAILED_TEXT = 'Unable to release held messages.';

export function useConnection(): Connection {
  const release = useReleaseConfirmation();
  const [currentAwsConfig, setAwsConfigState] = useState<AwsConfig | null>(null);
  const [currentRegion, setRegionState] = useState(DEFAULT_REGION);
  const [isConnected, setIsConnected] = useState(false);
  const [connectionError, setConnectionError] = useState<string | null>(null);
  const [awsIdentity, setAwsIdentity] = useState<CallerIdentity | null>(null);
  const [isAutoConnecting, setIsAutoConnecting] = useState(false);
  const [availableQueues, setAvailableQueues] = useState<QueueRecord[]>([]);
  const [isLoadingQueues, setIsLoadingQueues] = useState(false);
  const [queueListError, setQueueListError] = useState<string | null>(null);

  // The operations run after awaits, so they read the current choice and region from refs.
  const configRef = useRef<AwsConfig | null>(null);
  const regionRef = useRef(DEFAULT_REGION);
  const generation = useRef(0);
  const queueLoad = useRef(0);
  const alive = useRef(true);

  const setAwsConfig = useCallback((config: AwsConfig | null) => {
    configRef.current = config;
    setAwsConfigState(config);
  }, []);
  const setRegion = useCallback((region: string) => {
    regionRef.current = region;
    setRegionState(region);
  }, []);

  const credentialsExpired = useCallback((refusal: unknown): boolean => {
    if (!isCredentialsError(refusal)) return false;
    generation.current += 1;
    setIsConnected(false);
    setAwsIdentity(null);
    setAvailableQueues([]);
    setIsLoadingQueues(false);
    setIsAutoConnecting(false);
    setConnectionError(refusalMessage(refusal, CONNECT_FAILED_TEXT));
    return true;
  }, []);

  /** Lists the current region's queues for the attempt `attempt`; a newer attempt or listing wins. */
  const loadQueuesOf = useCallback(
    async (attempt: number) => {
      const load = ++queueLoad.current;
      const stale = () => !alive.current || generation.current !== attempt || queueLoad.current !== load;
      setIsLoadingQueues(true);
      try {
        const queues = await listQueues(regionRef.current);
        if (stale()) return;
        setAvailableQueues(Array.isArray(queues) ? queues : []);
        setQueueListError(null);
      } catch (refusal) {
        if (stale()) return;
        console.error('Failed to load queues:', refusal);
        if (credentialsExpired(refusal)) return;
        setQueueListError(fixedFailureText(refusal, QUEUE_LIST_FAILED_TEXT));
      } finally {
        if (!stale()) setIsLoadingQueues(false);
      }
    },
    [credentialsExpired],
  );

  const loadQueues = useCallback(() => loadQueuesOf(generation.current), [loadQueuesOf]);

  /** One connection attempt with the saved choice in the current region; answers its generation. */
  const connect = useCallback(async (): Promise<number> => {
    const attempt = ++generation.current;
    const stale = () => !alive.current || generation.current !== attempt;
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
  }, [credentialsExpired, loadQueuesOf]);

  const retrySavedCredentials = useCallback(async () => {
    if (!configRef.current) return;
    setIsAutoConnecting(true);
    const attempt = await connect();
    // A cancel, a credentials failure or a newer attempt has already settled the flag.
    if (alive.current && generation.current === attempt) setIsAutoConnecting(false);
  }, [connect]);

  const cancelAutoConnect = useCallback(() => {
    generation.current += 1;
    setIsAutoConnecting(false);
    setIsLoadingQueues(false);
  }, []);

  /** Reads the saved choice; answers it, null when none is saved, undefined when the read failed. */
  const loadSavedChoice = useCallback(async (): Promise<AwsConfig | null | undefined> => {
    try {
      const config = (await getCurrentAwsConfig()) ?? null;
      if (!alive.current) return undefined;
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
  }, [setAwsConfig, setRegion]);

  const credentialsUpdated = useCallback(async () => {
    generation.current += 1;
    setIsAutoConnecting(true);
    setAwsIdentity(null);
    setAvailableQueues([]);
    setIsConnected(false);
    const config = await loadSavedChoice();
    if (!config && alive.current) setIsAutoConnecting(false);
  }, [loadSavedChoice]);

  const setCurrentRegion = useCallback(
    async (region: string) => {
      if (region === regionRef.current) return;
      const answer = await release.request({ kind: 'switch_identity' });
      if (answer === 'declined') return;
      try {
        await releaseHeldMessages();
      } catch (refusal) {
        console.error('Failed to release held messages before changing region:', refusal);
        // The release dialog waits in its progress view for this release: let it go first.
        if (answer === 'confirmed') release.reportRefused();
        if (alive.current) setQueueListError(fixedFailureText(refusal, RELEASE_FAILED_TEXT));
        return;
      }
      if (!alive.current) return;
      setAvailableQueues([]);
      setQueueListError(null);
      if (configRef.current) setIsLoadingQueues(true);
      setRegion(region);
    },
    [release, setRegion],
  );

  useEffect(() => {
    alive.current = true;
    void loadSavedChoice();
    return () => {
      alive.current = false;
    };
  }, [loadSavedChoice]);

  // A new saved choice, or a new region while one is saved, connects again.
  useEffect(() => {
    if (currentAwsConfig) void retrySavedCredentials();
  }, [currentAwsConfig, currentRegion, retrySavedCredentials]);

  const connection: Connection = {
    currentAwsConfig,
    currentRegion,
    isConnected,
    connectionError,
    awsIdentity,
    isAutoConnecting,
    availableQueues,
    isLoadingQueues,
    queueListError,
    loadQueues,
    setCurrentRegion,
    retrySavedCredentials,
    cancelAutoConnect,
    credentialsUpdated,
    credentialsExpired,
  };
  // The same object while nothing changed, so that effects keyed on it stay quiet.
  return useMemo(() => connection, Object.values(connection));
}
