import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useCopy } from './useCopy';

const writeText = vi.fn<(text: string) => Promise<void>>();

beforeEach(() => {
  vi.useFakeTimers();
  writeText.mockReset();
  writeText.mockResolvedValue(undefined);
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('copy', () => {
  it('marks the copied key for 1.5 s, restarted by a later copy', async () => {
    const { result } = renderHook(() => useCopy());
    await act(() => result.current.copy('body', 'hello'));
    expect(writeText).toHaveBeenCalledWith('hello');
    expect(result.current.copiedKey).toBe('body');
    act(() => vi.advanceTimersByTime(1000));
    await act(() => result.current.copy('message-id', 'm1'));
    expect(result.current.copiedKey).toBe('message-id');
    act(() => vi.advanceTimersByTime(1499));
    expect(result.current.copiedKey).toBe('message-id');
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.copiedKey).toBeNull();
  });

  it('logs a failed copy and changes nothing', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { result } = renderHook(() => useCopy());
    await act(() => result.current.copy('body', 'one'));
    writeText.mockRejectedValueOnce(new Error('denied'));
    await act(() => result.current.copy('receipt', 'two'));
    expect(result.current.copiedKey).toBe('body');
    expect(error.mock.calls[0]?.[0]).toBe('Failed to copy receipt:');
  });
});
