import { describe, expect, it } from 'vitest';
import {
  chipCount,
  compositeKeyLabel,
  dateTimeText,
  filterCount,
  filterFacetGroups,
  filtersInForce,
  normaliseFacetKey,
  normalisedFacetFilterList,
  panelWidthFrom,
  parseAttributeFilter,
  readDateTimeText,
  serialiseAttributeFilter,
  utcBound,
  type FacetFilters,
} from './facetFilters';
import { queryParams } from './queryParams';

const filters = (entries: Record<string, string[]>): FacetFilters =>
  new Map(Object.entries(entries).map(([key, values]) => [key, new Set(values)]));

describe('facet key normalisation', () => {
  it.each([
    ['Order-Id', 'order_id'],
    ['order.id', 'order.id'],
    ['Order..Id', 'order.id'],
    ['  customer   name ', 'customer_name'],
    ['a-_-b', 'a_b'],
    ['_.x.', 'x'],
    ['Ünïcode', 'n_code'],
    ['$$$', '$$$'],
    ['...', '...'],
    ['Version2', 'version2'],
    ['a-.b', 'a_.b'],
  ])('%j → %j', (key, normalised) => {
    expect(normaliseFacetKey(key)).toBe(normalised);
  });
});

describe('normalised facet filter list', () => {
  it('scopes, normalises and sorts: attribute:Order-Id is the key order_id with the scope attribute', () => {
    expect(normalisedFacetFilterList(filters({ 'attribute:Order-Id': ['b', 'a'] }))).toEqual([
      { scope: 'attribute', key: 'order_id', values: ['a', 'b'] },
    ]);
  });

  it('drops an unscoped key that also occurs with a scope', () => {
    expect(normalisedFacetFilterList(filters({ 'Order.Id': ['1'], 'body:order.id': ['2'] }))).toEqual([
      { scope: 'body', key: 'order.id', values: ['2'] },
    ]);
  });

  it('merges keys that normalise alike and orders by key, then attribute, body, unscoped', () => {
    const list = normalisedFacetFilterList(
      filters({
        'body:Type': ['x'],
        status: ['open'],
        'attribute:type': ['y'],
        'attribute:TYPE': ['z', 'y'],
        'body:': ['empty-key'],
        region: [],
      }),
    );
    expect(list).toEqual([
      { scope: 'body', key: '', values: ['empty-key'] },
      { key: 'status', values: ['open'] },
      { scope: 'attribute', key: 'type', values: ['y', 'z'] },
      { scope: 'body', key: 'type', values: ['x'] },
    ]);
  });

  it('gives the same query identity whatever order the values were chosen in', () => {
    const inputs = { queueId: 'q1', searchTerm: '', dateRange: { start: '', end: '' }, sortDirection: 'desc' as const };
    const one = queryParams({ ...inputs, facetFilters: filters({ 'body:a': ['1', '2'], 'attribute:b': ['x'] }) });
    const two = queryParams({ ...inputs, facetFilters: filters({ 'attribute:b': ['x'], 'body:a': ['2', '1'] }) });
    expect(one.identity).toBe(two.identity);
  });
});

describe('query parameters', () => {
  it('sends the search as typed, dates in UTC, and leaves out what is empty or unreadable', () => {
    const { request } = queryParams({
      queueId: 'q1',
      searchTerm: '  ',
      dateRange: { start: '2025-03-01T14:05', end: 'not a date' },
      facetFilters: new Map(),
      sortDirection: 'asc',
    });
    expect(request).toEqual({
      queue_id: 'q1',
      search_term: '  ',
      date_range_start: new Date(2025, 2, 1, 14, 5).toISOString(),
      date_range_end: undefined,
      facet_filters: [],
      sort_direction: 'asc',
      page_size: 100,
    });
    expect(utcBound('2025-03-01T10:30', 'start')).toMatch(/:30:00\.000Z$/);
  });

  it.each([
    ['start', '2025-03-01T10:30', new Date(2025, 2, 1, 10, 30, 0, 0)],
    ['end', '2025-03-01T10:30', new Date(2025, 2, 1, 10, 30, 59, 999)],
    ['start', '2025-03-01T10:30:15', new Date(2025, 2, 1, 10, 30, 15, 0)],
    ['end', '2025-03-01T10:30:15', new Date(2025, 2, 1, 10, 30, 15, 999)],
    ['end', '2025-03-01T23:59', new Date(2025, 2, 1, 23, 59, 59, 999)],
  ] as const)('sends a %s bound %s as the instant that closes it', (edge, bound, instant) => {
    expect(utcBound(bound, edge)).toBe(instant.toISOString());
  });

  it('sends an end bound to the minute so that the whole minute is in the range', () => {
    const { request } = queryParams({
      queueId: 'q1',
      searchTerm: '',
      dateRange: { start: '2026-12-18T05:08', end: '2026-12-18T05:08' },
      facetFilters: new Map(),
      sortDirection: 'desc',
    });
    expect(request?.date_range_start).toBe(new Date(2026, 11, 18, 5, 8, 0, 0).toISOString());
    expect(request?.date_range_end).toBe(new Date(2026, 11, 18, 5, 8, 59, 999).toISOString());
  });
});

describe('date field texts', () => {
  const today = new Date(2026, 11, 18, 7, 0);
  const listForm = new Intl.DateTimeFormat(undefined, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });

  it.each([
    ['', '', ''],
    ['   ', '', ''],
    ['2025-03-01 14:05', '2025-03-01T14:05', '2025-03-01T14:05'],
    ['2025-03-01T14:05', '2025-03-01T14:05', '2025-03-01T14:05'],
    [' 2025-3-1   9:05 ', '2025-03-01T09:05', '2025-03-01T09:05'],
    ['2024-02-29 00:00', '2024-02-29T00:00', '2024-02-29T00:00'],
    ['2000-02-29 23:59', '2000-02-29T23:59', '2000-02-29T23:59'],
    ['2026-12-18', '2026-12-18T00:00', '2026-12-18T23:59'],
    ['2026-12-18 05:08:30', '2026-12-18T05:08:30', '2026-12-18T05:08:30'],
    ['2026/12/18 05:08', '2026-12-18T05:08', '2026-12-18T05:08'],
    ['2026/12/18', '2026-12-18T00:00', '2026-12-18T23:59'],
    ['Dec 18, 05:09:34 AM', '2026-12-18T05:09:34', '2026-12-18T05:09:34'],
    ['Dec 18, 05:09:34\u202fPM', '2026-12-18T17:09:34', '2026-12-18T17:09:34'],
    ['Dec 18, 12:09:34 AM', '2026-12-18T00:09:34', '2026-12-18T00:09:34'],
    ['Mar 1, 2025, 02:05 PM', '2025-03-01T14:05', '2025-03-01T14:05'],
    ['Dec 18, 17:09:34', '2026-12-18T17:09:34', '2026-12-18T17:09:34'],
    ['2026-12-1', null, null],
    ['2026-2-03', null, null],
    ['2026-02-30 10:00', null, null],
    ['2026-02-30', null, null],
    ['2026-12-18 05:', null, null],
    ['2026-12-18 05:08:60', null, null],
    ['2026-12/18', null, null],
    ['Feb 30, 05:09:34 AM', null, null],
    ['Dec 18, 13:09:34 AM', null, null],
    ['Foo 18, 05:09:34 AM', null, null],
    ['2025-02-29 00:00', null, null],
    ['1900-02-29 00:00', null, null],
    ['2025-04-31 10:00', null, null],
    ['2025-13-01 10:00', null, null],
    ['2025-00-01 10:00', null, null],
    ['2025-03-01 24:00', null, null],
    ['2025-03-01 10:60', null, null],
    ['0000-01-01 00:00', null, null],
    ['2025-3-1 14:0', null, null],
    ['yesterday', null, null],
  ])('reads %j as %j in From and %j in To', (text, start, end) => {
    expect(readDateTimeText(text, 'start', today)).toBe(start);
    expect(readDateTimeText(text, 'end', today)).toBe(end);
  });

  it('reads a time copied from the message list as the same instant', () => {
    const sent = new Date(2026, 11, 18, 5, 9, 34);
    expect(readDateTimeText(listForm.format(sent), 'start', today)).toBe('2026-12-18T05:09:34');
  });

  it('shows a kept bound with a space for the "T"', () => {
    expect(dateTimeText('2025-03-01T14:05')).toBe('2025-03-01 14:05');
    expect(dateTimeText('2025-03-01T14:05:30')).toBe('2025-03-01 14:05:30');
    expect(dateTimeText('')).toBe('');
  });
});

describe('counts and labels', () => {
  it('counts a search of spaces as a filter but not as a filter in force', () => {
    const dates = { start: '2025-03-01T10:00', end: '' };
    const chosen = filters({ 'body:a': ['1', '2'] });
    expect(filterCount('  ', dates, chosen)).toBe(4);
    expect(chipCount(dates, chosen)).toBe(3);
    expect(filtersInForce('  ', { start: '', end: '' }, new Map())).toBe(false);
    expect(filtersInForce('x', { start: '', end: '' }, new Map())).toBe(true);
  });

  it('labels a composite key from the current groups, else by its key', () => {
    const groups = [{ scope: 'attribute' as const, key: 'order_id', label: 'OrderId', options: [], has_more_options: false }];
    expect(compositeKeyLabel('attribute:order_id', groups)).toBe('Attr: OrderId');
    expect(compositeKeyLabel('body:customer.id', groups)).toBe('Body: customer.id');
    expect(compositeKeyLabel('legacy', groups)).toBe('legacy');
  });
});

describe('saved view state', () => {
  it.each([
    [2000, 1200],
    [100, 320],
    [700, 700],
    [null, 640],
    ['wide', 640],
    [Number.NaN, 640],
  ])('a saved width of %j is restored as %i', (saved, restored) => {
    expect(panelWidthFrom(saved, 640)).toBe(restored);
  });

  it('reads the saved facet filters, ignoring what is not a list of texts', () => {
    const parsed = parseAttributeFilter('{"body:a":["1",2,"3"],"attribute:b":"x","c":[]}');
    expect([...parsed].map(([key, values]) => [key, [...values]])).toEqual([['body:a', ['1', '3']]]);
    expect(parseAttributeFilter('[1]').size).toBe(0);
    expect(parseAttributeFilter('{')).toEqual(new Map());
    expect(serialiseAttributeFilter(filters({ 'body:a': ['2', '1'] }))).toBe('{"body:a":["2","1"]}');
    expect(serialiseAttributeFilter(new Map())).toBeUndefined();
  });
});

describe('facet panel search', () => {
  const groups = [
    { scope: 'body' as const, key: 'status', label: 'Status', options: [{ value: 'open', count: 2 }, { value: 'closed', count: 1 }], has_more_options: false },
    { scope: 'body' as const, key: 'kind', label: 'Kind', options: [{ value: 'Statement', count: 4 }, { value: 'order', count: 1 }], has_more_options: false },
  ];
  it('keeps a group whose label matches whole, else only its matching options', () => {
    const found = filterFacetGroups(groups, 'STAT');
    expect(found.map((g) => [g.label, g.options.map((o) => o.value)])).toEqual([
      ['Status', ['open', 'closed']],
      ['Kind', ['Statement']],
    ]);
    expect(filterFacetGroups(groups, '')).toHaveLength(2);
  });
});
