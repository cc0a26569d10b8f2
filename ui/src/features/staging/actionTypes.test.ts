import { describe, expect, it } from 'vitest';
import type { ExecutionState, StagedAction } from '../../bridge/records';
import {
  actionLabel,
  executionStateChip,
  failureAdvice,
  groupLabel,
  lastStatusChip,
  owesDelete,
  rowChips,
  summarizeByType,
} from './actionTypes';
import { stagedAction } from '../../test/stagingFixtures';

const send = (deleteOriginal: boolean) => ({ action_type: 'send' as const, delete_original: deleteOriginal });

describe('action labels', () => {
  it.each([
    ['delete', false, 'Delete'],
    ['delete', true, 'Delete'],
    ['send', false, 'Send'],
    ['send', true, 'Send & Delete'],
    ['edit_send', false, 'Edit & Send'],
    ['edit_send', true, 'Edit, Send & Delete'],
  ] as const)('%s with delete_original %s reads "%s"', (type, deleteOriginal, label) => {
    expect(actionLabel({ action_type: type, delete_original: deleteOriginal })).toBe(label);
  });

  it('groups distinct labels in order of first appearance', () => {
    expect(groupLabel([send(false), send(true), send(false)])).toBe('Send / Send & Delete');
    expect(groupLabel([send(true), send(false)])).toBe('Send & Delete / Send');
    expect(groupLabel([send(true)])).toBe('Send & Delete');
  });

  it('summarizes by type in the order delete, send, edit and send, leaving out empty types', () => {
    const actions = [
      { action_type: 'edit_send' as const, delete_original: false },
      send(true),
      { action_type: 'delete' as const, delete_original: false },
      send(false),
    ];
    expect(summarizeByType(actions)).toEqual([
      { type: 'delete', count: 1, label: 'Delete' },
      { type: 'send', count: 2, label: 'Send & Delete / Send' },
      { type: 'edit_send', count: 1, label: 'Edit & Send' },
    ]);
    expect(summarizeByType([])).toEqual([]);
  });
});

describe('state chips', () => {
  it.each([
    [null, null],
    ['success', null],
    ['failed', { text: 'failed', tone: 'danger' }],
    ['skipped', { text: 'skipped', tone: 'warning' }],
  ] as const)('last status %s', (status, chip) => {
    expect(lastStatusChip({ last_status: status as StagedAction['last_status'] })).toEqual(chip);
  });

  it.each([
    ['pending', null],
    ['sending', { text: 'sending', tone: 'warning' }],
    ['send_confirmed', { text: 'send confirmed', tone: 'warning' }],
    ['delete_pending', { text: 'delete pending', tone: 'warning' }],
    ['outcome_unknown', { text: 'outcome unknown', tone: 'danger' }],
    ['failed', { text: 'failed', tone: 'warning' }],
  ] as const)('execution state %s', (state, chip) => {
    expect(executionStateChip({ execution_state: state as ExecutionState })).toEqual(chip);
  });

  it.each([
    ['failed', 'failed', { last: { text: 'failed', tone: 'danger' }, state: null }],
    ['skipped', 'failed', { last: { text: 'skipped', tone: 'warning' }, state: { text: 'failed', tone: 'warning' } }],
    [null, 'outcome_unknown', { last: null, state: { text: 'outcome unknown', tone: 'danger' } }],
    ['failed', 'pending', { last: { text: 'failed', tone: 'danger' }, state: null }],
  ] as const)('a row with last status %s in state %s shows each state once', (status, state, chips) => {
    expect(rowChips({ last_status: status as StagedAction['last_status'], execution_state: state as ExecutionState })).toEqual(chips);
  });

  it.each([
    ['failed', 'No valid live receipt handle is available', 'Fetch the message again, then publish.'],
    ['failed', 'Destination queue is no longer available locally', null],
    ['skipped', 'No valid live receipt handle is available', null],
    ['failed', null, null],
  ] as const)('advises on a %s action with reason %j', (status, reason, advice) => {
    expect(failureAdvice({ last_status: status, last_reason: reason })).toBe(advice);
  });

  it.each([
    ['delete', false, 'delete_pending', true],
    ['delete', false, 'send_confirmed', true],
    ['send', true, 'send_confirmed', true],
    ['edit_send', true, 'delete_pending', true],
    ['send', false, 'send_confirmed', false],
    ['send', true, 'outcome_unknown', false],
    ['delete', false, 'failed', false],
  ] as const)('a %s (delete_original %s) in %s owes a delete: %s', (type, deleteOriginal, state, owes) => {
    const action = stagedAction('q', 'm', { action_type: type, delete_original: deleteOriginal, execution_state: state });
    expect(owesDelete(action)).toBe(owes);
  });
});
