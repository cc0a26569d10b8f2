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
// native input's form, local date and time to the minute ("2025-03-01T14:05") or to the second
// ("2025-03-01T14:05:30"), and typed and shown with a space for the "T". A date typed alone stands
// for the start of that day in "From" and its last minute in "To"; an end bound includes the whole
// minute (or second) it names.
export const DATE_TIME_PLACEHOLDER = 'YYYY-MM-DD HH:MM';
export const DATE_TIME_EXPECTED = 'Use YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS';

/** Which end of the range a bound closes. */
export type DateEdge = 'start' | 'end';

const DATE_TIME_TEXT = /^(\d{4})([-/])(\d{1,2})\2(\d{1,2})(?:(?:[Tt]|\s+)(\d{1,2}):(\d{2})(?::(\d{2}))?)?$/;
// The message list's own form in the user's locale ("Dec 18, 05:09:34 AM"), with or without a year.
const LIST_TIME_TEXT = /^([^\d\s,.]+)\.?\s+(\d{1,2}),?(?:\s+(\d{4}),?)?\s+(\d{1,2}):(\d{2})(?::(\d{2}))?(?:\s*([AaPp])\.?\s*[Mm]\.?)?$/;

function daysInMonth(year: number, month: number): number {
  if (month === 2) return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0 ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/** Month number (1..12) by its short name, in English and in the user's locale, lower case. */
function shortMonthNames(): Map<string, number> {
  const names = new Map<string, number>();
  const local = new Intl.DateTimeFormat(undefined, { month: 'short' });
  const english = new Intl.DateTimeFormat('en-US', { month: 'short' });
  for (let month = 1; month <= 12; month += 1) {
    const day = new Date(2000, month - 1, 1);
    for (const format of [english, local]) names.set(format.format(day).replace(/\.$/, '').toLowerCase(), month);
  }
  return names;
}

interface DateTimeParts {
  year: number;
  month: number;
  day: number;
  /** None for a date typed alone. */
  time?: { hour: number; minute: number; second?: number };
}

function partsOf(text: string, today: Date): DateTimeParts | null {
  const iso = DATE_TIME_TEXT.exec(text);
  if (iso !== null) {
    const [year, month, day] = [iso[1], iso[3], iso[4]].map(Number) as [number, number, number];
    // A date alone is read only with two-digit month and day, so that a date being typed
    // ("2026-12-1" on the way to "2026-12-18") is not taken for another day.
    if (iso[5] === undefined) return iso[3]!.length === 2 && iso[4]!.length === 2 ? { year, month, day } : null;
    return { year, month, day, time: { hour: Number(iso[5]), minute: Number(iso[6]), second: iso[7] === undefined ? undefined : Number(iso[7]) } };
  }
  const listed = LIST_TIME_TEXT.exec(text);
  if (listed === null) return null;
  const month = shortMonthNames().get(listed[1]!.toLowerCase());
  if (month === undefined) return null;
  let hour = Number(listed[4]);
  if (listed[7] !== undefined) {
    if (hour < 1 || hour > 12) return null;
    hour = (hour % 12) + (listed[7].toLowerCase() === 'p' ? 12 : 0);
  }
  return {
    year: listed[3] === undefined ? today.getFullYear() : Number(listed[3]),
    month,
    day: Number(listed[2]),
    time: { hour, minute: Number(listed[5]), second: listed[6] === undefined ? undefined : Number(listed[6]) },
  };
}

/**
 * A typed date and time as the bound the filter keeps: "" for a blank text, null for one that is
 * not a date (and time) of the calendar. Read: "YYYY-MM-DD" (or with "/"), alone or with "HH:MM"
 * or "HH:MM:SS" after a space or "T", and the message list's own form, whose year is this year's
 * when it names none.
 */
export function readDateTimeText(text: string, edge: DateEdge, today: Date = new Date()): string | null {
  const trimmed = text.trim();
  if (trimmed === '') return '';
  const parts = partsOf(trimmed, today);
  if (parts === null) return null;
  const { year, month, day } = parts;
  const time = parts.time ?? (edge === 'start' ? { hour: 0, minute: 0 } : { hour: 23, minute: 59 });
  const { hour, minute, second } = time;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  if (hour > 23 || minute > 59 || (second !== undefined && second > 59)) return null;
  const two = (n: number) => String(n).padStart(2, '0');
  const bound = `${String(year).padStart(4, '0')}-${two(month)}-${two(day)}T${two(hour)}:${two(minute)}`;
  return second === undefined ? bound : `${bound}:${two(second)}`;
}

/** A kept bound as its date field and its chip show it. */
export function dateTimeText(bound: string): string {
  return bound.replace('T', ' ');
}

const TO_THE_MINUTE = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$/;
const TO_THE_SECOND = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$/;

/**
 * A kept bound (local time) as a UTC bound with milliseconds; none when unreadable. An end bound
 * covers the whole minute or second it names, since the core's bounds are inclusive to the
 * millisecond.
 */
export function utcBound(text: string, edge: DateEdge): string | undefined {
  const trimmed = text.trim();
  if (trimmed === '') return undefined;
  const date = new Date(trimmed);
  if (Number.isNaN(date.getTime())) return undefined;
  if (edge === 'end' && TO_THE_MINUTE.test(trimmed)) date.setMilliseconds(59_999);
  else if (edge === 'end' && TO_THE_SECOND.test(trimmed)) date.setMilliseconds(999);
  return date.toISOString();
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
