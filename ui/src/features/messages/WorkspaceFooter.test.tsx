import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WorkspaceFooter } from './WorkspaceFooter';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-03-01T12:00:00Z'));
});

afterEach(() => vi.useRealTimers());

const footer = () => screen.getByRole('contentinfo', { name: 'Queue session status' }).textContent;

describe('workspace status footer', () => {
  it('reads Cached 0, Staged 0 and Synced not yet without a queue', () => {
    render(<WorkspaceFooter cacheStats={null} stagedCount={0} held={{ message_count: 0, queue_count: 0 }} />);
    expect(footer()).toBe('Cached0·Staged0·Syncednot yet');
  });

  it('keeps the words plural for one held message in one queue', () => {
    render(<WorkspaceFooter cacheStats={null} stagedCount={0} held={{ message_count: 1, queue_count: 1 }} />);
    expect(screen.getByText('Holding 1 messages across 1 queues')).toBeTruthy();
  });

  it('advances the age of the last cached message every second', () => {
    const stats = { message_count: 1234, last_cached: '2025-03-01T11:59:57Z' };
    render(<WorkspaceFooter cacheStats={stats} stagedCount={2} held={{ message_count: 0, queue_count: 0 }} />);
    expect(footer()).toContain('just now');
    expect(footer()).toContain(`Cached${(1234).toLocaleString()}`);
    act(() => vi.advanceTimersByTime(2000));
    expect(footer()).toContain('5s ago');
  });
});
