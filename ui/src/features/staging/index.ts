// What the other features use of staging: the staged actions of the selected queue and how a
// staged type is shown.
export { stagedCountOf, type Staging } from './useStaging';
export { STAGED_DOT_CLASS, STAGED_TYPE_LABEL } from './actionTypes';
