/// <reference types="vite/client" />

/** True in development and browser-test builds, which carry the mock bridge; false in production. */
declare const __OMBREL_MOCK__: boolean;

/** The shell's script message handler (docs/bridge.md). */
interface OmbrelMessageHandler {
  postMessage(text: string): Promise<unknown>;
}

interface Window {
  webkit?: { messageHandlers?: { ombrel?: OmbrelMessageHandler } };
  /** Called by the shell for every event: the event's name and its payload as JSON text. */
  __ombrelEvent?: (name: string, payloadText: string) => void;
}
