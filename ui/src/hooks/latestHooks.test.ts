import { renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { useLatest } from './useLatest';
import { useLatestRequest } from './useLatestRequest';
import { useStableObject } from './useStableObject';

describe('latest request', () => {
  it('keeps only the newest request current', () => {
    const { result } = renderHook(() => useLatestRequest());
    const first = result.current.begin();
    expect(result.current.isLatest(first)).toBe(true);
    const second = result.current.begin();
    expect(result.current.isLatest(first)).toBe(false);
    expect(result.current.isLatest(second)).toBe(true);
    expect(result.current.newest()).toBe(second);
    result.current.dropAll();
    expect(result.current.isLatest(second)).toBe(false);
  });

  it('is the same object across renders and drops every request once unmounted', () => {
    const { result, rerender, unmount } = renderHook(() => useLatestRequest());
    const requests = result.current;
    const token = requests.begin();
    rerender();
    expect(result.current).toBe(requests);
    expect(requests.isMounted()).toBe(true);
    unmount();
    expect(requests.isMounted()).toBe(false);
    expect(requests.isLatest(token)).toBe(false);
  });
});

describe('latest value', () => {
  it('holds the value of the last render in the same ref', () => {
    const { result, rerender } = renderHook(({ value }) => useLatest(value), { initialProps: { value: 1 } });
    const ref = result.current;
    rerender({ value: 2 });
    expect(result.current).toBe(ref);
    expect(ref.current).toBe(2);
  });
});

describe('stable object', () => {
  it('keeps the same object while every member is the same, and takes a new one once one changes', () => {
    const handler = () => undefined;
    const { result, rerender } = renderHook(({ count }) => useStableObject({ count, handler }), { initialProps: { count: 1 } });
    const first = result.current;
    rerender({ count: 1 });
    expect(result.current).toBe(first);
    rerender({ count: 2 });
    expect(result.current).not.toBe(first);
    expect(result.current.count).toBe(2);
  });
});
