// Times as the core writes them, read and shown under a zone east of UTC (Berlin, UTC+1 in
// December), where a zone-less UTC text read as local time is an hour early.
import { render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

// Set before any module below makes its date formats: Node reads TZ when the zone is first needed.
vi.hoisted(() => {
  (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env.TZ = 'Europe/Berlin';
});

const { formatDateTime, readCoreTime } = await import('../lib/format');
const { relativeTime } = await import('../features/messages/relativeTime');
const { firstReceivedText, systemRows } = await import('../features/message-detail/messageView');
const { StagedWorkspace } = await import('../features/staging/StagedWorkspace');
const { TooltipProvider } = await import('../components/ui/Tooltip');
const { message, QUEUE } = await import('../test/messageFixtures');
const { stagedAction } = await import('../test/stagingFixtures');

const STAGED_AT = Date.UTC(2026, 11, 18, 4, 52, 23);

describe('times the core sends, under Europe/Berlin', () => {
  it('runs in the zone it names', () => {
    expect(new Date(STAGED_AT).getHours()).toBe(5);
  });

  it.each([
    ['SQLite CURRENT_TIMESTAMP (UTC, no zone)', '2026-12-18 04:52:23', STAGED_AT],
    ['zone-less with a T', '2026-12-18T04:52:23', STAGED_AT],
    ['zone-less with a fraction', '2026-12-18 04:52:23.250', STAGED_AT + 250],
    ['zone-less to the minute', '2026-12-18 04:52', STAGED_AT - 23_000],
    ['RFC 3339 in UTC', '2026-12-18T04:52:23Z', STAGED_AT],
    ['RFC 3339 with milliseconds', '2026-12-18T04:52:23.000Z', STAGED_AT],
    ['RFC 3339 with an offset', '2026-12-18T05:52:23+01:00', STAGED_AT],
    ['milliseconds', STAGED_AT, STAGED_AT],
  ] as const)('reads %s as its instant', (_form, value, instant) => {
    expect(readCoreTime(value)?.getTime()).toBe(instant);
  });

  it.each([null, undefined, '', 'not a time', '2026-12-18 25:00:00'])('reads %s as none', (value) => {
    expect(readCoreTime(value)).toBeUndefined();
  });

  it('shows a staged action time in local time', () => {
    expect(formatDateTime('2026-12-18 04:52:23')).toContain('05:52:23');
    expect(formatDateTime('2026-12-18 04:52:23')).toBe(formatDateTime(new Date(STAGED_AT)));
    const action = stagedAction(QUEUE.id, 'm-1', { updated_at: '2026-12-18 04:52:23' });
    const noop = () => undefined;
    render(
      <TooltipProvider>
        <StagedWorkspace
          stagedActions={[action]}
          selectedQueue={QUEUE}
          onRemoveAction={noop}
          onClearActions={noop}
          onPublishActions={noop}
          onRefreshActions={noop}
          onActionError={noop}
        />
      </TooltipProvider>,
    );
    const row = screen.getAllByRole('row').find((element) => element.getAttribute('data-message-id') === 'm-1')!;
    expect(within(row).getAllByRole('cell')[0]!.textContent).toContain('05:52:23');
  });

  it('shows message times in local time', () => {
    const detail = message('m-1', { sent_timestamp: '2026-12-18T04:52:23Z', attributes: { ApproximateFirstReceiveTimestamp: String(STAGED_AT) } });
    const rows = systemRows(detail);
    expect(rows.find((row) => row.label === 'Sent')?.value).toContain('05:52:23');
    expect(rows.find((row) => row.label === 'First Received')?.value).toContain('05:52:23');
    expect(firstReceivedText('2026-12-18 04:52:23')).toContain('05:52:23');
  });

  it('measures the age of a zone-less time from its UTC instant', () => {
    expect(relativeTime('2026-12-18 04:52:23', STAGED_AT + 90_000)).toBe('1m ago');
    expect(relativeTime('2026-12-18T04:52:23Z', STAGED_AT + 3 * 3_600_000)).toBe('3h ago');
  });
});
