// A stand-in for the desktop shell and the core, for development (`npm run dev`) and the page's
// tests. It installs the same message handler the shell registers, so the page's real bridge code
// runs end to end: scripted answers (results, the three refusal forms), delays, and pushed events.
// Production builds never include this module.

export const MOCK_BRIDGE_MARKER = 'ombrel-mock-bridge';

/** One scripted answer: a result, a refusal, or a broken bridge (the reply promise rejects). */
export type MockStep = (
  | { ok: unknown; delayMs?: number }
  | { err: unknown; delayMs?: number }
  | { broken: string; delayMs?: number }
) & {
  /** The answer waits until this settles (a test lets it go when it has seen the command running). */
  until?: Promise<unknown>;
};

export interface MockScenario {
  /** Scripted answers by command name; a list is answered in order, its last step repeating. */
  responses?: Record<string, MockStep | MockStep[]>;
  /** The answer of get_policy_acceptance when it is not scripted. */
  policyAccepted?: boolean;
}

export interface MockCall {
  cmd: string;
  args?: Record<string, unknown>;
}

export interface MockBridge {
  readonly marker: string;
  readonly calls: MockCall[];
  /** Commands called so far, by name, in order (plugin calls included). */
  commandNames(): string[];
  /** Replaces the scripted answers of one command. */
  script(cmd: string, steps: MockStep | MockStep[]): void;
  /** Pushes an event to the page, as the shell does, when the page listens to it. */
  emit(name: string, payload: unknown): boolean;
  uninstall(): void;
}

declare global {
  interface Window {
    __ombrelMock?: MockBridge;
    __ombrelMockScenario?: MockScenario;
  }
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function installMockBridge(scenario: MockScenario = window.__ombrelMockScenario ?? {}): MockBridge {
  const scripted = new Map<string, MockStep[]>();
  for (const [cmd, steps] of Object.entries(scenario.responses ?? {})) {
    scripted.set(cmd, Array.isArray(steps) ? [...steps] : [steps]);
  }
  const calls: MockCall[] = [];
  const listeners = new Map<number, string>();
  let nextListenerId = 1;
  let policyAccepted = scenario.policyAccepted ?? false;

  const policyStatus = () => ({
    currentVersion: '1',
    accepted: policyAccepted,
    acceptedAt: policyAccepted ? new Date().toISOString() : null,
  });

  // Answers for what nobody scripted: the shell's operations and a few core commands.
  const builtIn = (cmd: string, args: Record<string, unknown> | undefined): MockStep => {
    switch (cmd) {
      case 'plugin:event|listen': {
        const id = nextListenerId++;
        listeners.set(id, String(args?.event));
        return { ok: id };
      }
      case 'plugin:event|unlisten':
        listeners.delete(Number(args?.eventId));
        return { ok: null };
      case 'plugin:window|show':
      case 'plugin:window|set_focus':
      case 'plugin:opener|open_url':
      case 'plugin:opener|open_path':
        return { ok: null };
      case 'plugin:dialog|message':
        return { ok: window.confirm(String(args?.message ?? '')) };
      case 'plugin:app|version':
        return { ok: '0.0.0-dev' };
      case 'plugin:updater|check': // no newer version is offered
      case 'plugin:resources|close':
        return { ok: null };
      case 'get_policy_acceptance':
        return { ok: policyStatus() };
      case 'record_policy_acceptance':
        policyAccepted = true;
        return { ok: policyStatus() };
      case 'quit_app':
        return { ok: null };
      case 'get_startup_progress':
        return { ok: { ready: true, step: 0, steps: 0, label: '', step_fraction: null } };
      case 'get_release_status':
        return { ok: { held: { message_count: 0, queue_count: 0 }, progress: null } };
      default:
        return cmd.startsWith('plugin:')
          ? { err: `Command ${cmd} not allowed by ACL` }
          : { err: `Command ${cmd} not found` };
    }
  };

  const nextStep = (cmd: string, args: Record<string, unknown> | undefined): MockStep => {
    const steps = scripted.get(cmd);
    if (!steps || steps.length === 0) return builtIn(cmd, args);
    const step = steps.length > 1 ? steps.shift()! : steps[0]!;
    if (cmd === 'record_policy_acceptance' && 'ok' in step) policyAccepted = true;
    return step;
  };

  const handler = {
    async postMessage(text: string): Promise<string> {
      const message = JSON.parse(text) as { cmd: string; args?: Record<string, unknown> };
      calls.push(message.args === undefined ? { cmd: message.cmd } : { cmd: message.cmd, args: message.args });
      const step = nextStep(message.cmd, message.args);
      if (step.delayMs) await sleep(step.delayMs);
      if (step.until) await step.until;
      if ('broken' in step) throw new Error(step.broken);
      return JSON.stringify('ok' in step ? { ok: step.ok } : { err: step.err });
    },
  };

  const previousWebkit = window.webkit;
  window.webkit = { ...previousWebkit, messageHandlers: { ...previousWebkit?.messageHandlers, ombrel: handler } };

  const bridge: MockBridge = {
    marker: MOCK_BRIDGE_MARKER,
    calls,
    commandNames: () => calls.map((call) => call.cmd),
    script(cmd, steps) {
      scripted.set(cmd, Array.isArray(steps) ? [...steps] : [steps]);
    },
    emit(name, payload) {
      if (![...listeners.values()].includes(name)) return false;
      window.__ombrelEvent?.(name, JSON.stringify(payload));
      return true;
    },
    uninstall() {
      window.webkit = previousWebkit;
      if (window.__ombrelMock === bridge) delete window.__ombrelMock;
    },
  };
  window.__ombrelMock = bridge;
  return bridge;
}

/** A promise for `until`, and the call that lets the held answers go. */
export function heldAnswer(): { until: Promise<void>; release(): void } {
  let release = () => undefined as void;
  const until = new Promise<void>((resolve) => {
    release = resolve;
  });
  return { until, release };
}
