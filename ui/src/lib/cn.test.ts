import { describe, expect, it } from 'vitest';
import { cn } from './cn';

describe('cn', () => {
  it.each([
    ['a later type role replaces an earlier one', 'text-caption text-heading', 'text-heading'],
    ['a framework size replaces a type role', 'text-control text-sm', 'text-sm'],
    ['an arbitrary length replaces a type role', 'text-micro text-[length:var(--text-control)]', 'text-[length:var(--text-control)]'],
    ['a type role and a text colour both stay', 'text-caption text-tertiary', 'text-caption text-tertiary'],
    ['text-base is a colour, not a size', 'text-control text-base', 'text-control text-base'],
    ['a later text colour replaces text-base', 'text-base text-foreground', 'text-foreground'],
    ['a leading class after a size stays', 'text-caption leading-tight', 'text-caption leading-tight'],
    ['numbered radii merge', 'rounded-4 rounded-6', 'rounded-6'],
    ['numbered shadows merge with framework shadows', 'shadow-4 shadow-sm', 'shadow-sm'],
    ['a shadow does not eat a shadow colour', 'shadow-6 shadow-accent', 'shadow-6 shadow-accent'],
    ['padding merges', 'px-3 px-4', 'px-4'],
  ])('%s', (_name, input, expected) => {
    expect(cn(input)).toBe(expected);
  });

  it('drops falsy entries', () => {
    expect(cn('a', false, undefined, null, 'b')).toBe('a b');
  });
});
