// The latest value a component rendered with, in a ref: handlers that run later (after an await,
// from an event, from a timer) read what is current then, without being made again on each render.
import { useRef, type RefObject } from 'react';

export function useLatest<T>(value: T): RefObject<T> {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
