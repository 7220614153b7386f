// The page's side of the command channel. The shell injects window.__QV__
// (invoke, listen, unlisten) at document start; this module only types it.

export interface QvEvent<T> {
  event: string;
  id: number;
  payload: T;
}

interface QvBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: QvEvent<unknown>) => void): Promise<number>;
  unlisten(event: string, eventId: number): Promise<void>;
}

declare global {
  interface Window {
    __QV__?: QvBridge;
  }
}

function bridge(): QvBridge {
  const b = window.__QV__;
  if (!b) throw new Error("the command channel is not available");
  return b;
}

// Resolves with the command's reply; rejects with a plain text (a failure of
// the channel itself) or an {kind, message} object (a failed command).
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

// Subscribes to a backend event; resolves with the function that ends the
// subscription.
export async function listen<T>(
  event: string,
  handler: (e: QvEvent<T>) => void,
): Promise<() => Promise<void>> {
  const b = bridge();
  const id = await b.listen(event, handler as (e: QvEvent<unknown>) => void);
  return () => b.unlisten(event, id);
}

// Log levels of the logging component.
export const LogLevel = { Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 } as const;

export function logToBackend(level: number, message: string): Promise<void> {
  return invoke("plugin:log|log", {
    level,
    message,
    location: window.location.href,
    file: undefined,
    line: undefined,
    keyValues: undefined,
  });
}
