// The AWS regions the page offers, in menu order, with their display names and country flags.

export interface RegionInfo {
  id: string;
  name: string;
  flag: string;
}

/** The flag emoji of a country: its two-letter ISO code as regional-indicator symbols. */
export function flagEmoji(countryCode: string): string {
  return String.fromCodePoint(...[...countryCode.toUpperCase()].map((letter) => 0x1f1e6 + letter.charCodeAt(0) - 65));
}

export const GLOBE_FLAG = '🌐';

const REGION_TABLE: readonly [id: string, name: string, country: string][] = [
  ['us-east-1', 'N. Virginia', 'US'],
  ['us-east-2', 'Ohio', 'US'],
  ['us-west-1', 'N. California', 'US'],
  ['us-west-2', 'Oregon', 'US'],
  ['ca-central-1', 'Canada', 'CA'],
  ['sa-east-1', 'São Paulo', 'BR'],
  ['eu-west-1', 'Ireland', 'IE'],
  ['eu-west-2', 'London', 'GB'],
  ['eu-west-3', 'Paris', 'FR'],
  ['eu-central-1', 'Frankfurt', 'DE'],
  ['ap-southeast-1', 'Singapore', 'SG'],
  ['ap-southeast-2', 'Sydney', 'AU'],
  ['ap-northeast-1', 'Tokyo', 'JP'],
  ['ap-northeast-2', 'Seoul', 'KR'],
];

export const REGIONS: readonly RegionInfo[] = REGION_TABLE.map(([id, name, country]) => ({
  id,
  name,
  flag: flagEmoji(country),
}));

export const DEFAULT_REGION = 'us-east-1';

/** A listed region's details; any other id is shown as itself under a globe. */
export function regionInfo(id: string): RegionInfo {
  return REGIONS.find((region) => region.id === id) ?? { id, name: id, flag: GLOBE_FLAG };
}
