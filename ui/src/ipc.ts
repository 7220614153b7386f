// Commands as the page uses them: invoke through the transport, the failure
// normaliser, usage events and the backend log.
import type names from "./command-names.json";
import { transport, type EventHandler } from "./transport";

// The names the page may send, from the one list that a backend test also
// reads: a wrapper that sends any other name does not compile.
export type CommandName =
  | keyof typeof names.dispatcher
  | keyof typeof names.components
  | keyof typeof names.awaitingBackend;

export interface PageError {
  kind: string;
  message: string;
}

export function invoke<T>(cmd: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(cmd, args) as Promise<T>;
}

export function listen(event: string, handler: EventHandler): Promise<() => void> {
  return transport().listen(event, handler);
}

// Every failure the page handles goes through here first: an object with
// both "kind" and "message" stays as it is, anything else is "Unknown".
export function normaliseFailure(failure: unknown): PageError {
  if (
    failure !== null &&
    typeof failure === "object" &&
    "kind" in failure &&
    "message" in failure
  ) {
    const f = failure as { kind: unknown; message: unknown };
    return { kind: String(f.kind), message: String(f.message) };
  }
  let text: string;
  if (typeof failure === "string") text = failure;
  else if (failure instanceof Error) text = failure.message;
  else text = String(failure);
  return { kind: "Unknown", message: text };
}

export function cut(text: string, max: number): string {
  return Array.from(text).slice(0, max).join("");
}

// Usage events never raise: their failures are dropped.
export function trackEvent(name: string, props: Record<string, unknown>): void {
  try {
    invoke("analytics_event", { name, props }).catch(() => {});
  } catch {
    // no channel: nothing to report to
  }
}

// Normalises a failure and reports it as the usage event "error", unless
// it is a cancellation; the log (through the console, which the frame
// forwards) gets its kind and text, so it explains what the user saw.
// Returns the normalised failure.
export function reportFailure(failure: unknown): PageError {
  const err = normaliseFailure(failure);
  if (err.kind !== "Cancelled") {
    console.warn(`command failed: ${err.kind}: ${err.message}`);
    trackEvent("error", { error: cut(`${err.kind}: ${err.message}`, 500) });
  }
  return err;
}

// Levels of the logging component.
export const LogLevel = { Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 } as const;

export function logToBackend(level: number, message: string): void {
  try {
    invoke("plugin:log|log", { level, message, location: window.location.href }).catch(() => {});
  } catch {
    // dropped
  }
}
