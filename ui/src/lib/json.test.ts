import { describe, expect, it } from 'vitest';
import { JSON_NESTING_LIMIT, asList, cleanJsonBody, isJsonObject, looksLikeJson, prettyJsonText, safeJsonParse } from './json';

const nested = (depth: number, leaf = '1') => '['.repeat(depth) + leaf + ']'.repeat(depth);

// Texts JSON.parse accepts and refuses; the helpers must agree with it on every one.
const VALID = [
  '{}',
  '[]',
  ' \t\r\n[ 1 , 2 ]\n ',
  '{"a":{"b":[true,false,null,{}]},"c":[]}',
  '-0',
  '0.5E-7',
  '1e+2',
  '"\\u00e9\\n\\"\\\\\\/\\b\\f\\r\\t"',
  '"\ud800"',
  '"é😀"',
  '{"a":1,"a":2}',
  nested(JSON_NESTING_LIMIT),
];
const INVALID = [
  '',
  '   ',
  '01',
  '-',
  '1.',
  '.5',
  '+1',
  '1e',
  'NaN',
  'Infinity',
  "'a'",
  'tru',
  'truex',
  '[1,]',
  '[,1]',
  '{,}',
  '{"a"}',
  '{"a":}',
  '{"a":1,}',
  '{a:1}',
  '[1 2]',
  '[1}',
  '{"a":1]',
  '{} {}',
  '"a\u0001"',
  '"\\x"',
  '"\\u12G4"',
  '"\\u12"',
  '"unclosed',
  '"ends in a backslash\\',
  '[',
  ']',
  '\ufeff{}',
  '\u00a0{}',
  '\u000b{}',
];

describe('JSON helpers', () => {
  it.each([
    ['', undefined],
    [null, undefined],
    [undefined, undefined],
    ['{oops', undefined],
    ['{"a":1}', { a: 1 }],
    ['0', 0],
    ['null', null],
    ['"a\\u00e9"', 'aé'],
    ['[1.10,1e400,{"b":[]}]', [1.1, Infinity, { b: [] }]],
  ])('safeJsonParse(%j)', (text, expected) => {
    expect(safeJsonParse(text)).toEqual(expected);
  });

  it('builds objects without a prototype, so "__proto__" is an ordinary key', () => {
    const value = safeJsonParse('{"__proto__":{"polluted":true},"list":[{"__proto__":1}]}') as Record<string, unknown>;
    expect(Object.getPrototypeOf(value)).toBeNull();
    expect(Object.keys(value)).toEqual(['__proto__', 'list']);
    expect(value['__proto__']).toEqual({ polluted: true });
    expect(value['constructor']).toBeUndefined();
    expect(Object.keys((value.list as Record<string, unknown>[])[0]!)).toEqual(['__proto__']);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(safeJsonParse('{"a":1,"a":2}')).toEqual({ a: 2 });
  });

  it.each(VALID)('accepts %j as JSON.parse does', (text) => {
    expect(() => JSON.parse(text) as unknown).not.toThrow();
    expect(cleanJsonBody(text)).toBeTypeOf('string');
    expect(safeJsonParse(text)).toEqual(JSON.parse(text));
  });

  it.each(INVALID)('refuses %j as JSON.parse does', (text) => {
    expect(() => JSON.parse(text) as unknown).toThrow();
    expect(cleanJsonBody(text)).toBeUndefined();
    expect(safeJsonParse(text)).toBeUndefined();
    expect(prettyJsonText(text)).toBe(text);
  });

  it.each([
    [['a', 'b'], ['a', 'b']],
    [undefined, []],
    [null, []],
    ['sqs:SendMessage', ['sqs:SendMessage']],
    [{ Effect: 'Allow' }, [{ Effect: 'Allow' }]],
  ])('asList(%j)', (value, expected) => {
    expect(asList(value)).toEqual(expected);
  });

  it.each([
    [{ Effect: 'Allow' }, true],
    [safeJsonParse('{"Statement":[]}'), true],
    [[], false],
    [null, false],
    [undefined, false],
    ['{}', false],
    [1, false],
  ])('isJsonObject(%j) is %s', (value, expected) => {
    expect(isJsonObject(value)).toBe(expected);
  });

  it.each([
    ['  {"a":1}  ', true],
    ['[1,2]', true],
    ['{', false],
    ['[}', false],
    ['', false],
    ['   ', false],
    ['hello', false],
  ])('looksLikeJson(%j) is %s', (text, expected) => {
    expect(looksLikeJson(text)).toBe(expected);
  });

  it.each([
    ['{"a":[1,2]}', '{\n  "a": [\n    1,\n    2\n  ]\n}'],
    ['[12345678901234567890]', '[\n  12345678901234567890\n]'],
    ['[1.10, 1e400, -0, 0.5E-7, 1E+2]', '[\n  1.10,\n  1e400,\n  -0,\n  0.5E-7,\n  1E+2\n]'],
    ['{"__proto__":{"a":1}}', '{\n  "__proto__": {\n    "a": 1\n  }\n}'],
    ['["\\u00e9\\n\\"\\\\\\/"]', '[\n  "\\u00e9\\n\\"\\\\\\/"\n]'],
    ['{"é😀":"日本"}', '{\n  "é😀": "日本"\n}'],
    ['\n\t{ "a" :\r\n [ ] , "b":{ } }  ', '{\n  "a": [],\n  "b": {}\n}'],
    ['[[[]],{"x":{"y":[null]}}]', '[\n  [\n    []\n  ],\n  {\n    "x": {\n      "y": [\n        null\n      ]\n    }\n  }\n]'],
    ['{"a":1,"a":2}', '{\n  "a": 1,\n  "a": 2\n}'],
    ['{"s":"{\\"n\\":1}"}', '{\n  "s": "{\\"n\\":1}"\n}'],
    ['{not json}', '{not json}'],
    ['[1,2', '[1,2'],
    ['plain text', 'plain text'],
    ['12345678901234567890', '12345678901234567890'],
    ['"a string"', '"a string"'],
  ])('prettyJsonText(%j) copies numbers and strings as written', (text, expected) => {
    expect(prettyJsonText(text)).toBe(expected);
  });

  it.each(['{"a":[1,{"b":"c","d":[]},{}],"e":null}', '[[[1]],"x",true,{"k":{"l":[false]}}]', '{}', '[]'])(
    'prettyJsonText(%j) lays out like JSON.stringify with two spaces',
    (text) => {
      expect(prettyJsonText(text)).toBe(JSON.stringify(JSON.parse(text), null, 2));
    },
  );

  it('cleans embedded JSON strings recursively', () => {
    const inner = JSON.stringify({ b: JSON.stringify([1, { c: 'x' }]) });
    const body = JSON.stringify({ a: inner, keep: 'text', brace: '{not json}' });
    expect(JSON.parse(cleanJsonBody(body)!)).toEqual({ a: { b: [1, { c: 'x' }] }, keep: 'text', brace: '{not json}' });
    expect(cleanJsonBody('not json')).toBeUndefined();
  });

  it.each([
    ['{"m":"{\\"id\\":12345678901234567890,\\"p\\":1.10,\\"big\\":1e400}"}', '{\n  "m": {\n    "id": 12345678901234567890,\n    "p": 1.10,\n    "big": 1e400\n  }\n}'],
    ['{"__proto__":"{\\"__proto__\\":[1]}"}', '{\n  "__proto__": {\n    "__proto__": [\n      1\n    ]\n  }\n}'],
    ['"[1, \\"{}\\"]"', '[\n  1,\n  {}\n]'],
    ['{"[1]":"x"}', '{\n  "[1]": "x"\n}'],
    ['{"e":"{\\"t\\":\\"\\\\u00e9\\"}"}', '{\n  "e": {\n    "t": "\\u00e9"\n  }\n}'],
    ['"plain"', '"plain"'],
    ['1.10', '1.10'],
    ['null', 'null'],
  ])('cleanJsonBody(%j) keeps number text and every key', (body, expected) => {
    expect(cleanJsonBody(body)).toBe(expected);
  });

  it('stops cleaning below a depth of 20', () => {
    let value: unknown = { leaf: '{"deep":true}' };
    for (let i = 0; i < 30; i += 1) value = { next: value };
    const cleaned = JSON.parse(cleanJsonBody(JSON.stringify(value))!) as Record<string, unknown>;
    let node: Record<string, unknown> = cleaned;
    for (let i = 0; i < 30; i += 1) node = node.next as Record<string, unknown>;
    expect(node.leaf).toBe('{"deep":true}');

    const shallow = JSON.parse(cleanJsonBody(JSON.stringify({ next: { leaf: '{"deep":true}' } }))!);
    expect(shallow.next.leaf).toEqual({ deep: true });
  });

  it.each([JSON_NESTING_LIMIT + 1, 100_000])('treats a document nested %i deep as text that does not parse', (depth) => {
    const text = nested(depth);
    expect(prettyJsonText(text)).toBe(text);
    expect(cleanJsonBody(text)).toBeUndefined();
    expect(safeJsonParse(text)).toBeUndefined();
    expect(prettyJsonText(nested(JSON_NESTING_LIMIT))).toBe(JSON.stringify(JSON.parse(nested(JSON_NESTING_LIMIT)), null, 2));
  });
});
