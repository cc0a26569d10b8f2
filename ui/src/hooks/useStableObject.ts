// An object that stays the same while none of its members changed (each compared with Object.is),
// so that effects and memos keyed on it stay quiet; a new object once any member changed.
import { useRef } from 'react';

function sameMembers<T extends object>(a: T, b: T): boolean {
  const keys = Object.keys(a) as (keyof T)[];
  return keys.length === Object.keys(b).length && keys.every((key) => Object.is(a[key], b[key]));
}

export function useStableObject<T extends object>(value: T): T {
  const ref = useRef(value);
  if (!sameMembers(ref.current, value)) ref.current = value;
  return ref.current;
}
