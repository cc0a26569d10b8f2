import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { vi } from 'vitest';
import { Toast } from '../components/ui/Toast';
import { useToast } from './useToast';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

const advance = (ms: number) =>
  act(() => {
    vi.advanceTimersByTime(ms);
  });

describe('toasts', () => {
  it('shows a toast in the error variant by default, starts its exit after 3 s and removes it 300 ms later', () => {
    const { result } = renderHook(() => useToast());
    act(() => result.current.showToast('Failed to load queues'));
    expect(result.current.toast).toEqual({ message: 'Failed to load queues', variant: 'error', isExiting: false });
    advance(2999);
    expect(result.current.toast?.isExiting).toBe(false);
    advance(1);
    expect(result.current.toast?.isExiting).toBe(true);
    advance(299);
    expect(result.current.toast).not.toBeNull();
    advance(1);
    expect(result.current.toast).toBeNull();
  });

  it('replaces a toast shown 1 s earlier and dismisses the new one 3 s after its own start', () => {
    const { result } = renderHook(() => useToast());
    act(() => result.current.showToast('first', 'warning'));
    advance(1000);
    act(() => result.current.showToast('second', 'success'));
    expect(result.current.toast).toEqual({ message: 'second', variant: 'success', isExiting: false });
    advance(2500);
    expect(result.current.toast?.isExiting).toBe(false);
    advance(500);
    expect(result.current.toast?.isExiting).toBe(true);
    advance(300);
    expect(result.current.toast).toBeNull();
  });

  it('a toast shown while another slides out cancels that removal', () => {
    const { result } = renderHook(() => useToast());
    act(() => result.current.showToast('first'));
    act(() => result.current.dismissToast());
    advance(200);
    act(() => result.current.showToast('second'));
    advance(200);
    expect(result.current.toast).toEqual({ message: 'second', variant: 'error', isExiting: false });
  });

  it('shows a command error with the AWS message or the fallback', () => {
    const { result } = renderHook(() => useToast());
    act(() => result.current.showCommandError({ Database: { message: 'locked' } }, 'Failed to clear the cache'));
    expect(result.current.toast?.message).toBe('Failed to clear the cache');
    act(() =>
      result.current.showCommandError(
        { AwsCall: { kind: 'access_denied', operation: 'sqs:PurgeQueue', resource: 'q', message: 'Access denied' } },
        'Failed',
      ),
    );
    expect(result.current.toast).toEqual({ message: 'Access denied', variant: 'error', isExiting: false });
  });

  it('renders an assertive alert whose dismiss button starts the exit', () => {
    function Host() {
      const { toast, showToast, dismissToast } = useToast();
      return (
        <>
          <button type="button" onClick={() => showToast('Live tail stopped: gone', 'warning')}>
            raise
          </button>
          <Toast toast={toast} onDismiss={dismissToast} />
        </>
      );
    }
    render(<Host />);
    fireEvent.click(screen.getByText('raise'));
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('Live tail stopped: gone');
    expect(alert.className).toContain('toast-enter');
    expect(alert.querySelector('.toast-icon--warning')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss notification' }));
    expect(screen.getByRole('alert').className).toContain('toast-exit');
    advance(300);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
