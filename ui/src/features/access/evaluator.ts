// The queue access evaluator: pure functions from records to models (no bridge calls).
import type {
  AccessOperation,
  OperationAssessment,
  QueueAccessInput,
  QueueAccessModel,
  RedriveAccessInput,
  RedriveAccessModel,
  RequirementAssessment,
} from './model';

export function buildQueueAccessModel(_input: QueueAccessInput): QueueAccessModel {
  throw new Error('not built yet');
}

export function buildRedriveAccessModel(_input: RedriveAccessInput): RedriveAccessModel {
  throw new Error('not built yet');
}

export type StatusTone = 'success' | 'danger' | 'warning' | 'secondary' | 'tertiary';

export function operationStatus(_assessment: OperationAssessment): { text: string; tone: StatusTone } {
  throw new Error('not built yet');
}

export function requirementStatus(_assessment: RequirementAssessment): { text: string; tone: StatusTone } {
  throw new Error('not built yet');
}

export function missingStatementsText(_operations: AccessOperation[]): string | null {
  throw new Error('not built yet');
}
