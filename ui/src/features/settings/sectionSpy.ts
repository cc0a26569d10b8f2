// Which settings section the navigation marks while the main area scrolls.
import { useCallback, useEffect, useRef, useState, type RefObject, type UIEvent } from 'react';

export interface ScrollView {
  scrollTop: number;
  clientHeight: number;
  scrollHeight: number;
  /** The scrolling area's top edge, in the same coordinates as the section tops. */
  top: number;
}

/** A section's top edge lies at or above this share of the visible height to count as reached. */
const READING_LINE = 0.1;

/**
 * The section to mark: the last one when the view has reached the bottom, else the last section
 * whose top edge is at or above the reading line, else the first.
 */
export function activeSectionAt(sections: readonly { id: string; top: number }[], view: ScrollView): string | undefined {
  if (sections.length === 0) return undefined;
  if (view.scrollTop + view.clientHeight >= view.scrollHeight - 1) return sections[sections.length - 1]!.id;
  const line = view.top + view.clientHeight * READING_LINE;
  let active = sections[0]!.id;
  for (const section of sections) {
    if (section.top <= line) active = section.id;
  }
  return active;
}

export interface SectionSpy {
  activeId: string;
  /** Marks a section at once and scrolls it to the top of the view. */
  select(id: string): void;
  /** The scrolling area's scroll handler; recomputes at most once per display frame. */
  onScroll(event: UIEvent<HTMLElement>): void;
}

export function useSectionSpy(ids: readonly string[], areaRef: RefObject<HTMLElement | null>): SectionSpy {
  const [activeId, setActiveId] = useState(ids[0] ?? '');
  const frame = useRef(0);

  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  const sectionElement = useCallback(
    (id: string) => areaRef.current?.querySelector<HTMLElement>(`[id="${id}"]`) ?? null,
    [areaRef],
  );

  const recompute = useCallback(() => {
    frame.current = 0;
    const area = areaRef.current;
    if (!area) return;
    const sections = ids.flatMap((id) => {
      const element = sectionElement(id);
      return element ? [{ id, top: element.getBoundingClientRect().top }] : [];
    });
    const next = activeSectionAt(sections, {
      scrollTop: area.scrollTop,
      clientHeight: area.clientHeight,
      scrollHeight: area.scrollHeight,
      top: area.getBoundingClientRect().top,
    });
    if (next !== undefined) setActiveId(next);
  }, [areaRef, ids, sectionElement]);

  const onScroll = useCallback(() => {
    if (frame.current !== 0) return;
    frame.current = requestAnimationFrame(recompute);
  }, [recompute]);

  const select = useCallback(
    (id: string) => {
      setActiveId(id);
      const element = sectionElement(id);
      if (element && typeof element.scrollIntoView === 'function') element.scrollIntoView({ block: 'start' });
    },
    [sectionElement],
  );

  return { activeId, select, onScroll };
}
