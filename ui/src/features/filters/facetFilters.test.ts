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
    expect(utcBound('2025-03-01T10:30')).toMatch(/:30:00\.000Z$/);
  });
});

describe('date field texts', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['2025-03-01 14:05', '2025-03-01T14:05'],
    ['2025-03-01T14:05', '2025-03-01T14:05'],
    [' 2025-3-1   9:05 ', '2025-03-01T09:05'],
    ['2024-02-29 00:00', '2024-02-29T00:00'],
    ['2000-02-29 23:59', '2000-02-29T23:59'],
    ['2025-02-29 00:00', null],
    ['1900-02-29 00:00', null],
    ['2025-04-31 10:00', null],
    ['2025-13-01 10:00', null],
    ['2025-00-01 10:00', null],
    ['2025-03-01 24:00', null],
    ['2025-03-01 10:60', null],
    ['0000-01-01 00:00', null],
    ['2025-03-01', null],
    ['2025-03-01 14:05:30', null],
    ['2025-3-1 14:0', null],
    ['yesterday', null],
  ])('reads %j as %j', (text, bound) => {
    expect(readDateTimeText(text)).toBe(bound);
  });

  it('shows a kept bound with a space for the "T"', () => {
    expect(dateTimeText('2025-03-01T14:05')).toBe('2025-03-01 14:05');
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
