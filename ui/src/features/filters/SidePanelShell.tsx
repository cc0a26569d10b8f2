// The side panel beside the message list (the inspector or the facet filters): a resizable column
// while the workspace is wide, a drawer from the right edge below 1,180 px.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from 'react';
import { Drawer } from '../../components/ui/Drawer';
import { PANEL_MAX_WIDTH, PANEL_MIN_WIDTH } from './facetFilters';

/** Below this workspace width the side panels open as drawers. */
export const COMPACT_LAYOUT_WIDTH = 1180;
/** The list keeps at least this much beside a panel. */
const LIST_RESERVE = 360;
const KEY_STEP = 16;
const KEY_STEP_LARGE = 64;

/**
 * The width of the area that holds the list and the side panel, measured when it appears and on
 * every resize; the window's inner width stands in before the first measurement (or without an
 * area to measure). A hidden area measures 0 and keeps the width it last had.
 */
export function useWorkspaceWidth(area?: HTMLElement | null): number {
  const [width, setWidth] = useState(() => (typeof window === 'undefined' ? 0 : window.innerWidth));
  useEffect(() => {
    const element = area ?? null;
    const measure = () => {
      const measured = element ? element.getBoundingClientRect().width : window.innerWidth;
      if (measured > 0) setWidth(measured);
    };
    if (element) measure();
    if (element && typeof ResizeObserver !== 'undefined') {
      const observer = new ResizeObserver(measure);
      observer.observe(element);
      return () => observer.disconnect();
    }
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [area]);
  return width;
}

/** True while the workspace is narrower than 1,180 px. */
export function useCompactLayout(area?: HTMLElement | null): boolean {
  return useWorkspaceWidth(area) < COMPACT_LAYOUT_WIDTH;
}

/** The widest the panel may be in a workspace of width W. */
export function panelMaxWidth(workspaceWidth: number): number {
  if (workspaceWidth <= 0) return PANEL_MAX_WIDTH;
  return Math.max(PANEL_MIN_WIDTH, Math.min(PANEL_MAX_WIDTH, workspaceWidth - LIST_RESERVE));
}

export function clampPanelWidth(width: number, maximum: number): number {
  return Math.max(PANEL_MIN_WIDTH, Math.min(maximum, Math.round(width)));
}

export interface SidePanelShellProps {
  title: string;
  icon?: ReactNode;
  actions?: ReactNode;
  children: ReactNode;
  width: number;
  onWidthChange(width: number): void;
  /** The width of a double click on the handle and of Home. */
  defaultWidth: number;
  /** The drawer's accessible name ("Facet filters", "Message inspector"). */
  drawerLabel: string;
  /** Dismissing the drawer closes the panel. */
  onDismiss(): void;
  /** The measured width of the area holding list and panel (see `useWorkspaceWidth`). */
  workspaceWidth?: number;
}

export function SidePanelShell(props: SidePanelShellProps) {
  const ownWidth = useWorkspaceWidth();
  const workspaceWidth = props.workspaceWidth ?? ownWidth;
  const header = (
    <div className="flex shrink-0 items-center justify-between gap-2 border-b border-edge-subtle px-4 py-2.5">
      <div className="flex min-w-0 items-center gap-2 text-tertiary">
        {props.icon}
        <span className="panel-eyebrow truncate">{props.title}</span>
      </div>
      {props.actions !== undefined && <div className="context-panel-shell__actions">{props.actions}</div>}
    </div>
  );
  const body = <div className="flex min-h-0 flex-1 flex-col">{props.children}</div>;

  if (workspaceWidth < COMPACT_LAYOUT_WIDTH) {
    const width = Math.min(props.width, Math.max(PANEL_MIN_WIDTH, workspaceWidth - 40));
    return (
      <Drawer
        open
        onOpenChange={(open) => !open && props.onDismiss()}
        title={props.drawerLabel}
        titleHidden
        blockScroll={false}
        className="context-panel-shell max-w-[calc(100vw-1rem)] shadow-2xl"
        style={{ width }}
      >
        {header}
        {body}
      </Drawer>
    );
  }

  const maximum = panelMaxWidth(workspaceWidth);
  const width = clampPanelWidth(props.width, maximum);
  return (
    <aside aria-label={props.title} className="context-panel-shell relative flex h-full min-h-0 shrink-0 flex-col" style={{ width }}>
      <ResizeHandle
        title={props.title}
        width={width}
        maximum={maximum}
        defaultWidth={props.defaultWidth}
        onWidthChange={props.onWidthChange}
      />
      {header}
      {body}
    </aside>
  );
}

function ResizeHandle({
  title,
  width,
  maximum,
  defaultWidth,
  onWidthChange,
}: {
  title: string;
  width: number;
  maximum: number;
  defaultWidth: number;
  onWidthChange(width: number): void;
}) {
  const drag = useRef<{ startX: number; startWidth: number } | null>(null);
  const set = useCallback((next: number) => onWidthChange(clampPanelWidth(next, maximum)), [onWidthChange, maximum]);

  const endDrag = (event: PointerEvent<HTMLDivElement>) => {
    if (drag.current === null) return;
    drag.current = null;
    document.body.classList.remove('is-resizing-panel');
    if (event.currentTarget.hasPointerCapture?.(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
  };
  // A drag that is cut short by the panel going away still gives the page its cursor back.
  useEffect(() => () => document.body.classList.remove('is-resizing-panel'), []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = event.shiftKey ? KEY_STEP_LARGE : KEY_STEP;
    if (event.key === 'ArrowLeft') set(width + step);
    else if (event.key === 'ArrowRight') set(width - step);
    else if (event.key === 'Home') set(defaultWidth);
    else return;
    event.preventDefault();
  };

  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={`Resize ${title} panel`}
      aria-valuenow={width}
      aria-valuemin={PANEL_MIN_WIDTH}
      aria-valuemax={maximum}
      tabIndex={0}
      className="context-panel-resize-handle"
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        event.currentTarget.setPointerCapture?.(event.pointerId);
        drag.current = { startX: event.clientX, startWidth: width };
        document.body.classList.add('is-resizing-panel');
      }}
      onPointerMove={(event) => {
        if (drag.current === null) return;
        set(drag.current.startWidth - (event.clientX - drag.current.startX));
      }}
      onPointerUp={endDrag}
      onPointerCancel={endDrag}
      onDoubleClick={() => set(defaultWidth)}
      onKeyDown={onKeyDown}
    >
      <span aria-hidden="true" className="context-panel-resize-handle__grip" />
    </div>
  );
}
