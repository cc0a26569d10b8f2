import { describe, expect, it } from 'vitest';
import {
  EMPTY_DETAIL_STORE,
  MESSAGE_DETAIL_LIMIT,
  forgetQueue,
  keepOnlyQueue,
  storeDetail,
  storeError,
  storedDetail,
  storedError,
  type DetailStore,
} from './detailStore';
import { message } from '../../test/messageFixtures';

const ids = (store: DetailStore, queueId: string) => [...(store.details.get(queueId)?.keys() ?? [])];

describe('message detail store', () => {
  it('keeps at most 50 details per queue, dropping the one stored longest ago', () => {
    let store = EMPTY_DETAIL_STORE;
    for (let n = 1; n <= MESSAGE_DETAIL_LIMIT; n += 1) store = storeDetail(store, 'q1', message(`m${n}`));
    store = storeDetail(store, 'q2', message('other'));
    // Storing m1 again moves it to the newest end, so m2 is the oldest when the 51st arrives.
    store = storeDetail(store, 'q1', message('m1', { approximate_receive_count: 4 }));
    store = storeDetail(store, 'q1', message('m51'));
    expect(ids(store, 'q1')).toHaveLength(MESSAGE_DETAIL_LIMIT);
    expect(storedDetail(store, 'q1', 'm2')).toBeUndefined();
    expect(storedDetail(store, 'q1', 'm1')?.approximate_receive_count).toBe(4);
    expect(ids(store, 'q1').slice(-2)).toEqual(['m1', 'm51']);
    expect(ids(store, 'q2')).toEqual(['other']);
  });

  it('forgets a message error when its detail is stored, and keeps only the selected queue on request', () => {
    let store = storeError(EMPTY_DETAIL_STORE, 'q1', 'm1', 'Unknown error');
    store = storeError(store, 'q2', 'm9', 'gone');
    expect(storedError(store, 'q1', 'm1')).toBe('Unknown error');
    store = storeDetail(store, 'q1', message('m1'));
    expect(storedError(store, 'q1', 'm1')).toBeUndefined();
    store = keepOnlyQueue(store, 'q2');
    expect(storedDetail(store, 'q1', 'm1')).toBeUndefined();
    expect(storedError(store, 'q2', 'm9')).toBe('gone');
    expect(keepOnlyQueue(store, undefined)).toEqual(EMPTY_DETAIL_STORE);
  });

  it('forgets the details and errors of one queue and keeps the others', () => {
    let store = storeDetail(EMPTY_DETAIL_STORE, 'q1', message('m1'));
    store = storeError(store, 'q1', 'm2', 'gone');
    store = storeDetail(store, 'q2', message('m3'));
    store = forgetQueue(store, 'q1');
    expect(storedDetail(store, 'q1', 'm1')).toBeUndefined();
    expect(storedError(store, 'q1', 'm2')).toBeUndefined();
    expect(storedDetail(store, 'q2', 'm3')).toEqual(message('m3'));
    expect(forgetQueue(store, 'q1')).toBe(store);
  });
});
