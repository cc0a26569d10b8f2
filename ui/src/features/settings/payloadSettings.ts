// The external-payload settings as the page edits them: defaults, the threshold rule, the
// property-name lists and the count of changes not yet saved.
import type { PayloadRetrievalSettings } from '../../bridge/records';
import { counted } from '../../lib/format';

/** The largest payload the core retrieves by hand; the automatic threshold may not exceed it. */
export const MANUAL_RETRIEVAL_CAP_BYTES = 10_485_760;

/** The settings with every key present. */
export interface PayloadSettings {
  s3_auto_retrieve_enabled: boolean;
  s3_auto_retrieve_max_bytes: number;
  s3_bucket_property_names: string[];
  s3_key_property_names: string[];
  s3_path_property_names: string[];
}

export type PropertyListKey = 's3_bucket_property_names' | 's3_key_property_names' | 's3_path_property_names';

export const PROPERTY_LIST_KEYS: readonly PropertyListKey[] = [
  's3_bucket_property_names',
  's3_key_property_names',
  's3_path_property_names',
];

export const DEFAULT_PAYLOAD_SETTINGS: PayloadSettings = {
  s3_auto_retrieve_enabled: false,
  s3_auto_retrieve_max_bytes: 262_144,
  s3_bucket_property_names: [],
  s3_key_property_names: [],
  s3_path_property_names: [],
};

/** Names the core's pointer detection always uses, whatever the lists hold. */
export const BUILT_IN_PROPERTY_NAMES: Record<PropertyListKey, readonly string[]> = {
  s3_bucket_property_names: ['s3BucketName', 's3Bucket', 'bucketName', 'bucket'],
  s3_key_property_names: ['s3Key', 's3ObjectKey', 'objectKey', 'key'],
  s3_path_property_names: [],
};

/** The stored settings with each missing key defaulted; the byte limit is taken as it comes. */
export function normalisePayloadSettings(stored: PayloadRetrievalSettings): PayloadSettings {
  return {
    s3_auto_retrieve_enabled: stored.s3_auto_retrieve_enabled ?? false,
    s3_auto_retrieve_max_bytes: stored.s3_auto_retrieve_max_bytes,
    s3_bucket_property_names: stored.s3_bucket_property_names ?? [],
    s3_key_property_names: stored.s3_key_property_names ?? [],
    s3_path_property_names: stored.s3_path_property_names ?? [],
  };
}

export const THRESHOLD_ERROR = 'Threshold must be a positive number of bytes.';

/**
 * The byte limit a typed threshold stands for: the number truncated to a whole number, or
 * null when the text is not a finite number above 0 (an empty text counts as 0).
 */
export function parseThreshold(text: string): number | null {
  const value = Number(text);
  if (!Number.isFinite(value) || value <= 0) return null;
  return Math.trunc(value);
}

/** What the unsaved changes are counted against: the settings and the threshold as typed. */
export interface SettingsSnapshot {
  settings: PayloadSettings;
  thresholdText: string;
}

const sameList = (a: readonly string[], b: readonly string[]) =>
  a.length === b.length && a.every((name, index) => name === b[index]);

/** One for the switch, the trimmed threshold text and each list that differs from the baseline. */
export function unsavedChangeCount(current: SettingsSnapshot, baseline: SettingsSnapshot): number {
  let count = 0;
  if (current.settings.s3_auto_retrieve_enabled !== baseline.settings.s3_auto_retrieve_enabled) count += 1;
  if (current.thresholdText.trim() !== baseline.thresholdText.trim()) count += 1;
  for (const key of PROPERTY_LIST_KEYS) {
    if (!sameList(current.settings[key], baseline.settings[key])) count += 1;
  }
  return count;
}

export function unsavedChangeText(count: number): string {
  return counted(count, 'unsaved change', 'unsaved changes');
}

/**
 * Adds a typed property name to a list: trimmed, refused when empty or already among the list's
 * own names. Built-in names are not compared, so typing one adds it to the list.
 */
export function addPropertyName(names: readonly string[], typed: string): { names: string[] } | { error: string } {
  const name = typed.trim();
  if (name === '') return { error: 'Property name cannot be empty.' };
  if (names.includes(name)) return { error: 'Property name already exists.' };
  return { names: [...names, name] };
}
