// Facet filters as the page keeps them (composite key → chosen values) and as the core reads them
// (the normalised list), the per-queue view state's saved form, and the derived filter counts.
import type { FacetGroup, MessageFacetFilter } from '../../bridge/records';
import { safeJsonParse } from '../../lib/json';

/** Composite facet key ("attribute:order_id", "body:customer.id", or an unscoped key) → chosen values. */
export type FacetFilters = ReadonlyMap<string, ReadonlySet<string>>;

export type FacetScope = 'attribute' | 'body';

export interface DateRange {
  start: string;
  end: string;
}

export const EMPTY_DATE_RANGE: DateRange = { start: '', end: '' };
export const EMPTY_FACET_FILTERS: FacetFilters = new Map();

export const INSPECTOR_DEFAULT_WIDTH = 640;
export const FACET_PANEL_DEFAULT_WIDTH = 480;
export const PANEL_MIN_WIDTH = 320;
export const PANEL_MAX_WIDTH = 1200;

const isAsciiLetter = (c: string) => (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
const isDigit = (c: string) => c >= '0' && c <= '9';

/**
 * The core's facet key rule: ASCII letters in lower case, digits kept, "." kept but never doubled,
 * every run of other characters one "_", leading and trailing "_" and "." removed. A key that
 * normalises to nothing is used as it is.
 */
export function normaliseFacetKey(key: string): string {
  let out = '';
  let inOtherRun = false;
  for (const c of key) {
    if (isAsciiLetter(c)) {
      out += c.toLowerCase();
      inOtherRun = false;
    } else if (isDigit(c)) {
      out += c;
      inOtherRun = false;
    } else if (c === '.') {
      if (!out.endsWith('.')) out += '.';
      inOtherRun = false;
    } else if (!inOtherRun) {
      out += '_';
      inOtherRun = true;
    }
  }
  const trimmed = out.replace(/^[_.]+|[_.]+$/g, '');
  return trimmed === '' ? key : trimmed;
}

/** The scope and key of a composite key; a key without "attribute:" or "body:" is unscoped. */
export function splitCompositeKey(compositeKey: string): { scope?: FacetScope; key: string } {
  const colon = compositeKey.indexOf(':');
  if (colon >= 0) {
    const prefix = compositeKey.slice(0, colon);
    if (prefix === 'attribute' || prefix === 'body') return { scope: prefix, key: compositeKey.slice(colon + 1) };
  }
  return { key: compositeKey };
}

export function compositeKeyOf(group: Pick<FacetGroup, 'scope' | 'key'>): string {
  return `${group.scope}:${group.key}`;
}

const byLocale = (a: string, b: string) => a.localeCompare(b);

/**
 * The chosen filters in a fixed order (keys by locale, values sorted), empty keys left out. Two
 * choices that differ only in the order the values were ticked give the same list.
 */
export function orderedFacetFilters(filters: FacetFilters): Array<[string, string[]]> {
  return [...filters.entries()]
    .filter(([, values]) => values.size > 0)
    .map(([key, values]): [string, string[]] => [key, [...values].sort()])
    .sort(([a], [b]) => byLocale(a, b));
}

const SCOPE_ORDER: Record<string, number> = { attribute: 0, body: 1, '': 2 };

/** The facet filters as the core reads them: merged by scope and normalised key, ordered. */
export function normalisedFacetFilterList(filters: FacetFilters): MessageFacetFilter[] {
  const merged = new Map<string, { scope?: FacetScope; key: string; values: Set<string> }>();
  for (const [compositeKey, values] of orderedFacetFilters(filters)) {
    const { scope, key } = splitCompositeKey(compositeKey);
    const normalised = normaliseFacetKey(key);
    const id = `${scope ?? ''}\u0000${normalised}`;
    const entry = merged.get(id) ?? { scope, key: normalised, values: new Set<string>() };
    for (const value of values) entry.values.add(value);
    merged.set(id, entry);
  }
  const scopedKeys = new Set([...merged.values()].filter((e) => e.scope !== undefined).map((e) => e.key));
  return [...merged.values()]
    .filter((entry) => entry.scope !== undefined || !scopedKeys.has(entry.key))
    .sort((a, b) => byLocale(a.key, b.key) || SCOPE_ORDER[a.scope ?? '']! - SCOPE_ORDER[b.scope ?? '']!)
    .map((entry) => {
      const values = [...entry.values].sort();
      return entry.scope === undefined ? { key: entry.key, values } : { scope: entry.scope, key: entry.key, values };
    });
}

// The date fields are text fields of our own: an empty native date-and-time input is drawn with
// today's date by WebKitGTK, which reads as a filter that is not applied. A bound is kept in the
// native input's form, local date and time to the minute ("2025-03-01T14:05"), and typed and shown
// with a space for the "T".
export const DATE_TIME_PLACEHOLDER = 'YYYY-MM-DD HH:MM';

const DATE_TIME_TEXT = /^(\d{4})-(\d{1,2})-(\d{1,2})(?:[Tt]|\s+)(\d{1,2}):(\d{2})$/;

function daysInMonth(year: number, month: number): number {
  if (month === 2) return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0 ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/**
 * A typed date and time as the bound the filter keeps: "" for a blank text, null for one that is
 * not a date and time of the calendar to the minute.
 */
export function readDateTimeText(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === '') return '';
  const parts = DATE_TIME_TEXT.exec(trimmed);
  if (parts === null) return null;
  const [year, month, day, hour, minute] = parts.slice(1).map(Number) as [number, number, number, number, number];
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59) return null;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${parts[1]}-${two(month)}-${two(day)}T${two(hour)}:${two(minute)}`;
}

/** A kept bound as its date field shows it. */
export function dateTimeText(bound: string): string {
  return bound.replace('T', ' ');
}

/** A date-and-time input's text (local time) as a UTC bound with milliseconds; none when unreadable. */
export function utcBound(text: string): string | undefined {
  const trimmed = text.trim();
  if (trimmed === '') return undefined;
  const date = new Date(trimmed);
  return Number.isNaN(date.getTime()) ? undefined : date.toISOString();
}

/** The number of chosen facet values. */
export function facetValueCount(filters: FacetFilters): number {
  let count = 0;
  for (const values of filters.values()) count += values.size;
  return count;
}

/** Whether any filter narrows the list (a search of only spaces does not). */
export function filtersInForce(searchTerm: string, dateRange: DateRange, filters: FacetFilters): boolean {
  return searchTerm.trim() !== '' || dateRange.start !== '' || dateRange.end !== '' || facetValueCount(filters) > 0;
}

/** The chips shown under the bar: one per facet value and one per date bound. */
export function chipCount(dateRange: DateRange, filters: FacetFilters): number {
  return facetValueCount(filters) + (dateRange.start !== '' ? 1 : 0) + (dateRange.end !== '' ? 1 : 0);
}

/** The chips plus one for a search text that is not empty (spaces count). */
export function filterCount(searchTerm: string, dateRange: DateRange, filters: FacetFilters): number {
  return chipCount(dateRange, filters) + (searchTerm !== '' ? 1 : 0);
}

/** "Attr: {label}", "Body: {label}" or the label alone, the label taken from the current groups. */
export function compositeKeyLabel(compositeKey: string, groups: readonly FacetGroup[]): string {
  const { scope, key } = splitCompositeKey(compositeKey);
  const label = groups.find((group) => compositeKeyOf(group) === compositeKey)?.label ?? key;
  if (scope === 'attribute') return `Attr: ${label}`;
  if (scope === 'body') return `Body: ${label}`;
  return label;
}

/** The saved panel width rule: a number clamped to 320..1200, else the default. */
export function panelWidthFrom(value: unknown, fallback: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return fallback;
  return Math.max(PANEL_MIN_WIDTH, Math.min(PANEL_MAX_WIDTH, value));
}

/** The saved `attribute_filter` text as facet filters; anything unreadable gives none. */
export function parseAttributeFilter(text: string | null | undefined): FacetFilters {
  const value = safeJsonParse(text);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return EMPTY_FACET_FILTERS;
  const filters = new Map<string, Set<string>>();
  for (const [key, member] of Object.entries(value)) {
    if (!Array.isArray(member)) continue;
    const values = new Set(member.filter((v): v is string => typeof v === 'string'));
    if (values.size > 0) filters.set(key, values);
  }
  return filters;
}

/** The facet filters as saved: composite key → values, in the map's order; none when empty. */
export function serialiseAttributeFilter(filters: FacetFilters): string | undefined {
  const out: Record<string, string[]> = {};
  let any = false;
  for (const [key, values] of filters) {
    if (values.size === 0) continue;
    out[key] = [...values];
    any = true;
  }
  return any ? JSON.stringify(out) : undefined;
}

/** The facet panel's own search: groups whose label matches (whole), else only matching options. */
export function filterFacetGroups(groups: readonly FacetGroup[], search: string): FacetGroup[] {
  if (search === '') return [...groups];
  const needle = search.toLowerCase();
  const out: FacetGroup[] = [];
  for (const group of groups) {
    if (group.label.toLowerCase().includes(needle)) {
      out.push(group);
      continue;
    }
    const options = group.options.filter((option) => option.value.toLowerCase().includes(needle));
    if (options.length > 0) out.push({ ...group, options });
  }
  return out;
}
