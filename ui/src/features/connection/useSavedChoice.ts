// The saved connection choice and the region the workspace works in. Both are also kept in refs,
// set with the state, for the operations that read them after awaits.
import { useCallback, useRef, useState, type RefObject } from 'react';
import type { AwsConfig } from '../../bridge/records';
import { DEFAULT_REGION } from './regions';

export interface SavedChoice {
  currentAwsConfig: AwsConfig | null;
  currentRegion: string;
  configRef: RefObject<AwsConfig | null>;
  regionRef: RefObject<string>;
  setAwsConfig(config: AwsConfig | null): void;
  setRegion(region: string): void;
}

export function useSavedChoice(): SavedChoice {
  const [currentAwsConfig, setAwsConfigState] = useState<AwsConfig | null>(null);
  const [currentRegion, setRegionState] = useState(DEFAULT_REGION);
  const configRef = useRef<AwsConfig | null>(null);
  const regionRef = useRef(DEFAULT_REGION);

  const setAwsConfig = useCallback((config: AwsConfig | null) => {
    configRef.current = config;
    setAwsConfigState(config);
  }, []);
  const setRegion = useCallback((region: string) => {
    regionRef.current = region;
    setRegionState(region);
  }, []);

  return { currentAwsConfig, currentRegion, configRef, regionRef, setAwsConfig, setRegion };
}
