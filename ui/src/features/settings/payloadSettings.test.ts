import { describe, expect, it } from 'vitest';
import {
  addPropertyName,
  DEFAULT_PAYLOAD_SETTINGS,
  normalisePayloadSettings,
  parseThreshold,
  unsavedChangeCount,
  unsavedChangeText,
  type SettingsSnapshot,
} from './payloadSettings';
import { activeSectionAt } from './sectionSpy';

describe('parseThreshold', () => {
  it.each([
    ['1.9', 1],
    ['262144', 262144],
    [' 42 ', 42],
    ['1e3', 1000],
    ['20000000', 20000000],
    // Above 0 passes the page's check; the core refuses the truncated 0.
    ['0.5', 0],
  ])('reads %j as %d bytes', (text, bytes) => {
    expect(parseThreshold(text)).toBe(bytes);
  });

  it.each(['0', '-5', '', '   ', 'abc', 'Infinity'])('refuses %j', (text) => {
    expect(parseThreshold(text)).toBeNull();
  });
});

describe('normalisePayloadSettings', () => {
  it('defaults the missing keys and keeps the byte limit as it comes', () => {
    expect(normalisePayloadSettings({ s3_auto_retrieve_max_bytes: 7 })).toEqual({
      ...DEFAULT_PAYLOAD_SETTINGS,
      s3_auto_retrieve_max_bytes: 7,
    });
  });
});

describe('unsavedChangeCount', () => {
  const baseline: SettingsSnapshot = {
    settings: { ...DEFAULT_PAYLOAD_SETTINGS, s3_key_property_names: ['a', 'b'] },
    thresholdText: '262144',
  };
  const changed = (settings: Partial<SettingsSnapshot['settings']>, thresholdText = '262144') => ({
    settings: { ...baseline.settings, ...settings },
    thresholdText,
  });

  it.each<[string, SettingsSnapshot, number]>([
    ['nothing changed', changed({}), 0],
    ['blanks around the threshold', changed({}, ' 262144 '), 0],
    ['the switch', changed({ s3_auto_retrieve_enabled: true }), 1],
    ['the threshold text', changed({}, '262144.0'), 1],
    ['a list of the same length in another order', changed({ s3_key_property_names: ['b', 'a'] }), 1],
    ['a longer list', changed({ s3_bucket_property_names: ['x'] }), 1],
    [
      'everything',
      changed(
        {
          s3_auto_retrieve_enabled: true,
          s3_bucket_property_names: ['x'],
          s3_key_property_names: [],
          s3_path_property_names: ['p'],
        },
        '1',
      ),
      5,
    ],
  ])('counts %s', (_case, current, count) => {
    expect(unsavedChangeCount(current, baseline)).toBe(count);
  });

  it('writes the plural for any count but 1', () => {
    expect([0, 1, 3].map(unsavedChangeText)).toEqual(['0 unsaved changes', '1 unsaved change', '3 unsaved changes']);
  });
});

describe('addPropertyName', () => {
  it.each([
    [[], '  orderBucket  ', { names: ['orderBucket'] }],
    [['orderBucket'], 'orderBucket', { error: 'Property name already exists.' }],
    [['orderBucket'], 'OrderBucket', { names: ['orderBucket', 'OrderBucket'] }],
    [[], '   ', { error: 'Property name cannot be empty.' }],
    [[], 'bucket', { names: ['bucket'] }],
  ])('adds to %j the text %j', (names, typed, result) => {
    expect(addPropertyName(names, typed)).toEqual(result);
  });
});

describe('activeSectionAt', () => {
  const sections = (tops: number[]) => ['connection', 'local-data', 'external-payloads', 'danger-zone'].map((id, i) => ({ id, top: tops[i]! }));
  const view = { scrollTop: 100, clientHeight: 500, scrollHeight: 2000, top: 50 };

  it.each<[string, number[], typeof view, string]>([
    ['nothing scrolled yet', [60, 400, 900, 1600], { ...view, scrollTop: 0 }, 'connection'],
    ['no section reached the line', [150, 400, 900, 1600], view, 'connection'],
    ['a section exactly on the 10 % line', [-400, 100, 900, 1600], view, 'local-data'],
    ['the last section above the line', [-900, -400, 60, 1600], view, 'external-payloads'],
    ['the bottom reached, heading below the line', [-900, -400, -100, 400], { ...view, scrollTop: 1500 }, 'danger-zone'],
    ['within a pixel of the bottom', [-900, -400, -100, 400], { ...view, scrollTop: 1499 }, 'danger-zone'],
  ])('marks the right section: %s', (_case, tops, scroll, id) => {
    expect(activeSectionAt(sections(tops), scroll)).toBe(id);
  });
});
