import { describe, expect, it } from 'vitest';
import { tokenizeJson, tokenizeJsonLines, type JsonTokenKind } from './jsonTokens';

const kinds = (text: string) =>
  tokenizeJson(text)
    .filter((token) => token.kind !== 'space')
    .map((token): [JsonTokenKind, string] => [token.kind, token.text]);

describe('JSON tokenizer', () => {
  it.each<[string, [JsonTokenKind, string][]]>([
    ['{"a": 1}', [['punctuation', '{'], ['key', '"a"'], ['punctuation', ':'], ['number', '1'], ['punctuation', '}']]],
    ['["a", "b"]', [['punctuation', '['], ['string', '"a"'], ['punctuation', ','], ['string', '"b"'], ['punctuation', ']']]],
    ['"k" \n : "v"', [['key', '"k"'], ['punctuation', ':'], ['string', '"v"']]],
    ['"say \\"hi\\": now"', [['string', '"say \\"hi\\": now"']]],
    ['-1.5e+3', [['number', '-1.5e+3']]],
    ['true false null', [['boolean', 'true'], ['boolean', 'false'], ['null', 'null']]],
    ['nullable truex', [['text', 'nullable'], ['text', 'truex']]],
    ['1.2.3', [['text', '1.2.3']]],
    ['"open', [['string', '"open']]],
    ['hello <b>world</b>', [['text', 'hello'], ['text', '<b>world</b>']]],
  ])('%j', (text, expected) => {
    expect(kinds(text)).toEqual(expected);
  });

  it('gives back the text exactly and splits it into lines', () => {
    const text = '{\n  "a": [\n    1,\r\n\t"x"\n  ]\n}\n';
    expect(tokenizeJson(text).map((token) => token.text).join('')).toBe(text);
    const lines = tokenizeJsonLines(text);
    expect(lines).toHaveLength(7);
    expect(lines.map((line) => line.map((token) => token.text).join(''))).toEqual([
      '{',
      '  "a": [',
      '    1,\r',
      '\t"x"',
      '  ]',
      '}',
      '',
    ]);
  });
});
