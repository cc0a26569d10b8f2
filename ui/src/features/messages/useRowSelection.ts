// The ticked messages of the list, in the order they were ticked (list order after "Select all").
// Another queue ticks none; a ticked message that left the loaded rows is no longer ticked.
import { useCallback, useEffect, useState } from 'react';
import type { MessageSummary } from '../../bridge/records';
import { useLatest } from '../../hooks/useLatest';

export interface RowSelection {
  selectedMessageIds: ReadonlySet<string>;
  toggleMessageSelection(messageId: string): void;
  toggleAllFilteredSelection(): void;
  resetSelection(): void;
}

const NO_SELECTION: ReadonlySet<string> = new Set();

export function useRowSelection(queueId: string | null, rows: MessageSummary[]): RowSelection {
  const [selectedMessageIds, setSelectedMessageIds] = useState<ReadonlySet<string>>(NO_SELECTION);
  const resetSelection = useCallback(() => setSelectedMessageIds(NO_SELECTION), []);

  useEffect(() => {
    resetSelection();
  }, [queueId, resetSelection]);

  useEffect(() => {
    setSelectedMessageIds((old) => {
      if (old.size === 0) return old;
      const loaded = new Set(rows.map((row) => row.message_id));
      const kept = [...old].filter((id) => loaded.has(id));
      return kept.length === old.size ? old : new Set(kept);
    });
  }, [rows]);

  const toggleMessageSelection = useCallback((messageId: string) => {
    setSelectedMessageIds((old) => {
      const next = new Set(old);
      if (!next.delete(messageId)) next.add(messageId);
      return next;
    });
  }, []);

  const rowsRef = useLatest(rows);
  const toggleAllFilteredSelection = useCallback(() => {
    const loaded = rowsRef.current;
    setSelectedMessageIds((old) => {
      const allSelected = loaded.length > 0 && loaded.every((row) => old.has(row.message_id));
      return allSelected ? NO_SELECTION : new Set(loaded.map((row) => row.message_id));
    });
  }, [rowsRef]);

  return { selectedMessageIds, toggleMessageSelection, toggleAllFilteredSelection, resetSelection };
}
