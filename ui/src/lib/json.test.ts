import { describe, expect, it } from 'vitest';
import { asList, cleanJsonBody, looksLikeJson, prettyJsonText, safeJsonParse } from './json';

describe('JSON helpers', () => {
  it.each([
    ['', undefined],
    [null, undefined],
    [undefined, undefined],
    ['{oops', undefined],
    ['{"a":1}', { a: 1 }],
    ['0', 0],
    ['null', null],
  ])('safeJsonParse(%j)', (text, expected) => {
    expect(safeJsonParse(text)).toEqual(expected);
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

  it('re-indents JSON text and leaves anything else alone', () => {
    expect(prettyJsonText('{"a":[1,2]}')).toBe('{\n  "a": [\n    1,\n    2\n  ]\n}');
    expect(prettyJsonText('{not json}')).toBe('{not json}');
    expect(prettyJsonText('plain text')).toBe('plain text');
  });

  it('cleans embedded JSON strings recursively', () => {
    const inner = JSON.stringify({ b: JSON.stringify([1, { c: 'x' }]) });
    const body = JSON.stringify({ a: inner, keep: 'text', brace: '{not json}' });
    expect(JSON.parse(cleanJsonBody(body)!)).toEqual({ a: { b: [1, { c: 'x' }] }, keep: 'text', brace: '{not json}' });
    expect(cleanJsonBody('not json')).toBeUndefined();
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
});
