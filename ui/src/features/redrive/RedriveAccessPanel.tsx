// The redrive dialog's access check panel: whether the identity looks able to start, view and cancel
// the task, the start needs that a policy denies, and the estimate's warnings. Advice only.
import { operationStatus, requirementStatus, STATUS_TONE_CLASS, type AccessOperation } from '../access';
import type { RedriveAccessState } from './useRedriveAccess';
import { BoundedText } from '../../components/ui/BoundedText';

export const ACCESS_CHECK_LOADING = 'Checking the selected destination…';
export const ACCESS_CHECK_NOTE =
  'Policy inspection cannot see every AWS policy layer, so this check does not disable the operation.';

function OperationRow({ label, operation }: { label: string; operation: AccessOperation }) {
  const status = operationStatus(operation.assessment);
  return (
    <div className="flex items-center justify-between gap-3 text-control">
      <span className="text-foreground">{label}</span>
      <span className={STATUS_TONE_CLASS[status.tone]}>{status.text}</span>
    </div>
  );
}

export function RedriveAccessPanel({ state }: { state: RedriveAccessState }) {
  return (
    <section aria-label="Redrive access" className="flex flex-col gap-2 rounded-4 border border-edge bg-surface px-4 py-3">
      <h3 className="text-caption font-semibold text-tertiary">Access check</h3>
      {state.kind === 'loading' && <p className="text-control text-secondary">{ACCESS_CHECK_LOADING}</p>}
      {state.kind === 'error' && <p className="text-control text-accent-danger">{state.message}</p>}
      {state.kind === 'ready' && (
        <>
          <OperationRow label="Start redrive" operation={state.model.start} />
          <OperationRow label="View status" operation={state.model.status} />
          <OperationRow label="Cancel redrive" operation={state.model.cancel} />
          {state.model.start.requirements
            .filter((requirement) => requirement.assessment === 'policy_explicitly_denies')
            .map((requirement, index) => (
              <p key={`${requirement.action} ${requirement.resource} ${index}`} className="flex flex-wrap items-baseline gap-x-2 text-caption">
                <span className="font-mono text-foreground">{requirement.action}</span>
                <span className="text-secondary">{requirement.resourceLabel}</span>
                <span className="text-accent-danger">{requirementStatus(requirement.assessment).text}</span>
              </p>
            ))}
          {state.model.warnings.map((warning) => (
            <p key={warning} className="text-caption text-accent-warning">
              <BoundedText text={warning} />
            </p>
          ))}
          <p className="text-caption text-tertiary">{ACCESS_CHECK_NOTE}</p>
        </>
      )}
    </section>
  );
}
