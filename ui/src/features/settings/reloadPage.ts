// Reloads the whole page, which starts again from the policy acceptance gate.
export function reloadPage(): void {
  window.location.reload();
}
