// The page's end of the page ⇄ shell bridge (docs/bridge.md): calls go out through the WebKit
// script message handler "ombrel" and come back as a JSON envelope; events come in through
// window.__ombrelEvent(name, payloadText).

/** The refusal value of a command: an AppError object, a plain string, or an exception (Error). */
export type Refusal = unknown;

function messageHandler(): OmbrelMessageHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.ombrel;
}

/** The page runs inside the desktop shell exactly when the shell's message handler exists. */
export function isInsideShell(): boolean {
  return messageHandler() !== undefined;
}

export const OUTSIDE_SHELL_MESSAGE = 'The Ombrel desktop shell is not available';

/**
 * Sends one call through the bridge. Resolves with the command's result; rejects with the refusal
 * exactly as the core or the shell gave it (an AppError object or a string), or with an Error when
 * the bridge itself is missing or broken.
 */
export async function postCall(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  const handler = messageHandler();
  if (!handler) throw new Error(OUTSIDE_SHELL_MESSAGE);
  const text = JSON.stringify(args === undefined ? { cmd } : { cmd, args });
  let reply: unknown;
  try {
    reply = await handler.postMessage(text);
  } catch (cause) {
    throw new Error(`The command bridge failed for ${cmd}: ${describeCause(cause)}`, { cause });
  }
  const envelope = parseEnvelope(reply);
  if (!envelope) throw new Error(`Unreadable reply to ${cmd}`);
  if ('ok' in envelope) return envelope.ok;
  throw envelope.err;
}

function describeCause(cause: unknown): string {
  if (cause instanceof Error) return cause.message;
  return typeof cause === 'string' ? cause : 'unknown failure';
}

/** A JSON object: not null and not an array. */
export function isJsonObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function parseEnvelope(reply: unknown): { ok: unknown } | { err: unknown } | undefined {
  if (typeof reply !== 'string') return undefined;
  let value: unknown;
  try {
    value = JSON.parse(reply);
  } catch {
    return undefined;
  }
  if (!isJsonObject(value)) return undefined;
  if ('ok' in value) return { ok: value.ok };
  if ('err' in value) return { err: value.err };
  return undefined;
}

// Event delivery: the shell calls window.__ombrelEvent once per event; every handler registered
// for that name gets the parsed payload.
const eventHandlers = new Map<string, Set<(payload: unknown) => void>>();

function dispatchEvent(name: string, payloadText: string): void {
  const handlers = eventHandlers.get(name);
  if (!handlers || handlers.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadText);
  } catch (error) {
    console.error(`Dropped event ${name} with an unreadable payload:`, error);
    return;
  }
  for (const handler of [...handlers]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`Event handler for ${name} failed:`, error);
    }
  }
}

export function installEventDispatcher(): void {
  if (typeof window !== 'undefined') window.__ombrelEvent = dispatchEvent;
}

export function addEventHandler(name: string, handler: (payload: unknown) => void): () => void {
  let handlers = eventHandlers.get(name);
  if (!handlers) {
    handlers = new Set();
    eventHandlers.set(name, handlers);
  }
  handlers.add(handler);
  return () => {
    handlers.delete(handler);
  };
}

installEventDispatcher();
