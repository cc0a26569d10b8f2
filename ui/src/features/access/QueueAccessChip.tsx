// The queue access chip beside the selected queue's name, and its ledger: which operations the
// visible policies seem to allow, with the missing statements and a diagnostics report to copy.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { Shield } from 'lucide-react';
import type { CallerIdentity, QueueRecord } from '../../bridge/records';
import { Button } from '../../components/ui/Button';
import { usePortalContainer } from '../../components/ui/portal';
import { useCopy } from '../../hooks/useCopy';
import { cn } from '../../lib/cn';
import {
  diagnosticsText,
  missingStatementsText,
  operationStatus,
  requirementStatus,
  STATUS_TONE_CLASS,
  type StatusTone,
} from './evaluator';
import type { AccessOperation, OperationId, QueueAccessModel } from './model';
import { useQueueAccess, type QueueAccess } from './useQueueAccess';

type ChipState = 'checking' | 'blocked' | 'full' | 'not_checked';

const CHIP_TEXT: Record<ChipState, string> = {
  checking: 'Queue access: checking',
  blocked: 'Queue access: blocked',
  full: 'Queue access: full',
  not_checked: 'Queue access: not checked',
};

const SHIELD_CLASS: Record<ChipState, string> = {
  checking: 'text-muted',
  blocked: 'text-accent-warning',
  full: 'text-accent-success',
  not_checked: 'text-muted',
};

function chipState(access: Pick<QueueAccess, 'isLoading' | 'model'>): ChipState {
  if (access.isLoading) return 'checking';
  const model = access.model;
  if (model === null) return 'not_checked';
  const otherBlocked = model.operations.some(
    (op) => op.id !== 'browse' && (op.assessment === 'denied' || op.assessment === 'missing_allow'),
  );
  if (model.verdict.browse === 'browse_denied' || otherBlocked) return 'blocked';
  if (model.verdict.browse === 'browse_appears_allowed') return 'full';
  return 'not_checked';
}

export interface QueueAccessChipProps {
  queue: QueueRecord;
  caller: CallerIdentity | null;
  isDeadLetterQueue: boolean;
}

export function QueueAccessChip({ queue, caller, isDeadLetterQueue }: QueueAccessChipProps) {
  const access = useQueueAccess({ queue, caller, isDeadLetterQueue });
  const [open, setOpen] = useState(false);
  const chipRef = useRef<HTMLButtonElement>(null);
  const state = chipState(access);
  const text = CHIP_TEXT[state];
  return (
    <>
      <button
        ref={chipRef}
        type="button"
        className="queue-access-chip inline-flex size-6 shrink-0 items-center justify-center rounded-1 border border-edge bg-surface transition-colors hover:bg-surface-hover"
        aria-label={text}
        title={text}
        aria-haspopup="dialog"
        aria-expanded={open}
        data-access-state={state}
        data-access-identity={access.identitySettled ? 'settled' : 'pending'}
        onClick={() => setOpen((was) => !was)}
      >
        <Shield aria-hidden="true" className={cn('size-3.5', SHIELD_CLASS[state])} />
      </button>
      {open && (
        <AccessPopover anchor={chipRef} onClose={() => setOpen(false)}>
          <AccessLedger access={access} />
        </AccessPopover>
      )}
    </>
  );
}

/** A small non-modal panel under its anchor, closed by Escape or a press outside it. */
function AccessPopover({
  anchor,
  onClose,
  children,
}: {
  anchor: RefObject<HTMLElement | null>;
  onClose(): void;
  children: ReactNode;
}) {
  const container = usePortalContainer() ?? document.body;
  const panelRef = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState<{ top: number; left: number } | null>(null);

  useLayoutEffect(() => {
    const place = () => {
      const rect = anchor.current?.getBoundingClientRect();
      if (rect) setPosition({ top: rect.bottom + 6, left: rect.left });
    };
    place();
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  }, [anchor]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        onClose();
        anchor.current?.focus();
      }
    };
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && !panelRef.current?.contains(target) && !anchor.current?.contains(target)) onClose();
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onPointer);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onPointer);
    };
  }, [anchor, onClose]);

  return createPortal(
    <div
      ref={panelRef}
      role="dialog"
      aria-label="Queue access"
      className="queue-access-popover fixed z-50 max-h-[calc(100vh-6rem)] w-[380px] max-w-[calc(100vw-2rem)] overflow-y-auto rounded-3 border border-edge bg-surface p-3 text-control shadow-4"
      style={position === null ? { visibility: 'hidden' } : { top: position.top, left: position.left }}
    >
      {children}
    </div>,
    container,
  );
}

function AccessLedger({ access }: { access: QueueAccess }) {
  const { model } = access;
  if (model === null) {
    return (
      <p className="text-secondary">
        {access.isLoading ? 'Checking queue access…' : (access.detailsError ?? 'Access details are not available.')}
      </p>
    );
  }
  return <LedgerSections model={model} detailsError={access.detailsError} />;
}

const QUEUE_ROWS: OperationId[] = ['browse', 'release', 'publish_deletes', 'send_to_queue'];

/** The KMS needs of browsing and sending, each action and key once, in the order met. */
function kmsRows(model: QueueAccessModel) {
  const seen = new Set<string>();
  return model.operations
    .filter((op) => op.id === 'browse' || op.id === 'send_to_queue')
    .flatMap((op) => op.requirements)
    .filter((requirement) => {
      if (requirement.resourceKind !== 'kms') return false;
      const key = JSON.stringify([requirement.action, requirement.resource]);
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    });
}

function LedgerSections({ model, detailsError }: { model: QueueAccessModel; detailsError: string | null }) {
  const { copy } = useCopy();
  const byId = (id: OperationId) => model.operations.find((op) => op.id === id);
  const redrive = byId('redrive');
  const redriveNeedsTarget = redrive?.assessment === 'needs_context';
  const shownOperations = [
    ...QUEUE_ROWS.map(byId),
    redrive && redrive.assessment !== 'not_applicable' && !redriveNeedsTarget ? redrive : undefined,
  ].filter((op): op is AccessOperation => op !== undefined);
  const missing = missingStatementsText(model.operations);

  return (
    <div className="flex flex-col gap-3">
      <LedgerSection title="This queue">
        {shownOperations.map((op) => {
          const status = operationStatus(op.assessment);
          return <LedgerRow key={op.id} label={op.label} status={status.text} tone={status.tone} />;
        })}
        {redriveNeedsTarget && redrive && (
          <div className="mt-1 flex flex-col gap-1 rounded-2 border border-edge-subtle p-2" aria-label="Redrive source" role="group">
            <span className="text-micro tracking-[.08em] text-muted uppercase">Redrive source</span>
            {/* Without a destination chosen, every queue the redrive needs is this one. */}
            {redrive.requirements
              .filter((r) => r.resourceKind === 'queue')
              .map((r) => {
                const status = requirementStatus(r.assessment);
                return <LedgerRow key={r.action} label={r.action} mono status={status.text} tone={status.tone} />;
              })}
          </div>
        )}
        {kmsRows(model).map((r) => {
          const status = requirementStatus(r.assessment);
          return <LedgerRow key={`${r.action} ${r.resource}`} label={r.action} mono status={status.text} tone={status.tone} />;
        })}
      </LedgerSection>
      <LedgerSection title="Depends on the target">
        {redriveNeedsTarget && <LedgerRow label="Queue redrive" status="when you pick a destination" tone="tertiary" />}
        <LedgerRow label="Retrieve offloaded S3 payloads" status="when a message points at a bucket" tone="tertiary" />
      </LedgerSection>
      <div className="flex flex-wrap gap-2">
        <Button
          size="sm"
          variant="bordered"
          disabled={missing === null}
          onClick={() => missing !== null && void copy('missing statements', missing)}
        >
          Copy missing statements
        </Button>
        <Button
          size="sm"
          variant="bordered"
          onClick={() => void copy('diagnostics', diagnosticsText(model, detailsError))}
        >
          Copy diagnostics
        </Button>
      </div>
    </div>
  );
}

function LedgerSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-1" aria-label={title}>
      <h3 className="text-micro font-semibold tracking-[.08em] text-muted uppercase">{title}</h3>
      {children}
    </section>
  );
}

function LedgerRow({ label, status, tone, mono = false }: { label: string; status: string; tone: StatusTone; mono?: boolean }) {
  return (
    <div className="queue-access-row flex items-baseline justify-between gap-3 py-0.5">
      <span className={cn('min-w-0 break-words text-secondary', mono && 'font-mono text-micro')}>{label}</span>
      <span className={cn('shrink-0 text-right font-medium', STATUS_TONE_CLASS[tone])}>{status}</span>
    </div>
  );
}
