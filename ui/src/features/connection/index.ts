// What the other features use of the connection: its state and how it is named.
export type { Connection } from './useConnection';
export { connectingHeading, connectionLabel, identityLabel } from './labels';
export { REGIONS } from './regions';
