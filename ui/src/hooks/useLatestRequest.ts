// Requests whose answers may arrive out of order: each request takes a token, a newer request
// overtakes every earlier one, and only the latest one's answer may change what the page shows.
// Nothing may change either once the component is gone.
import { useEffect, useRef } from 'react';

export interface LatestRequest {
  /** Starts a request that overtakes every earlier one; answers its token. */
  begin(): number;
  /** Overtakes every request under way without starting another. */
  dropAll(): void;
  /** The token of the newest request, to check later that nothing overtook it since. */
  newest(): number;
  /** True while the request is the newest one and the component is still shown. */
  isLatest(token: number): boolean;
  /** True while the component is shown. */
  isMounted(): boolean;
}

function createLatestRequest(): LatestRequest & { setMounted(mounted: boolean): void } {
  let latest = 0;
  let mounted = true;
  return {
    begin: () => ++latest,
    dropAll: () => {
      latest += 1;
    },
    newest: () => latest,
    isLatest: (token) => mounted && token === latest,
    isMounted: () => mounted,
    setMounted: (value) => {
      mounted = value;
    },
  };
}

/** The same object for the component's whole life. */
export function useLatestRequest(): LatestRequest {
  const ref = useRef<ReturnType<typeof createLatestRequest> | null>(null);
  ref.current ??= createLatestRequest();
  const requests = ref.current;
  useEffect(() => {
    requests.setMounted(true);
    return () => requests.setMounted(false);
  }, [requests]);
  return requests;
}
