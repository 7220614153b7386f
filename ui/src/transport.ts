// The one way the page reaches the backend. In the application the shell
// injects window.__QV__ (invoke, listen, unlisten) into the page; when the
// page is served by the loopback test bridge on 127.0.0.1 it talks HTTP to
// the same commands and reads events as server-sent events. Tests of the
// page's logic install a transport of their own.

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  // Resolves with the reply value; rejects with a plain text (a failure of
  // the channel itself) or the command's {kind, message} object.
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // Resolves once subscribed, with the function that ends the subscription.
  listen(event: string, handler: EventHandler): Promise<() => void>;
}

interface QvChannel {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: { payload: unknown }) => void): Promise<number>;
  unlisten(event: string, eventId: number): Promise<void>;
}

declare global {
  interface Window {
    __QV__?: QvChannel;
  }
}

function channelTransport(ch: QvChannel): Transport {
  return {
    invoke: (cmd, args) => ch.invoke(cmd, args),
    async listen(event, handler) {
      const id = await ch.listen(event, (e) => handler(e.payload));
      return () => {
        ch.unlisten(event, id).catch(() => {});
      };
    },
  };
}

// Path prefix of the loopback bridge's own endpoints.
export const BRIDGE_PREFIX = "/__qv";

function bridgeTransport(): Transport {
  let source: EventSource | null = null;
  const handlers = new Map<string, Set<EventHandler>>();
  function ensureSource() {
    if (source) return;
    source = new EventSource(`${BRIDGE_PREFIX}/events`);
    source.onmessage = (m) => {
      let msg: { event?: string; payload?: unknown };
      try {
        msg = JSON.parse(m.data);
      } catch {
        return;
      }
      for (const h of handlers.get(String(msg.event)) ?? []) h(msg.payload);
    };
  }
  return {
    async invoke(cmd, args) {
      let res: Response;
      try {
        res = await fetch(`${BRIDGE_PREFIX}/invoke`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ cmd, args }),
        });
      } catch (e) {
        throw `the test bridge did not answer: ${String(e)}`;
      }
      const reply = (await res.json()) as { ok: boolean; value?: unknown; error?: unknown };
      if (reply.ok) return reply.value ?? null;
      throw reply.error;
    },
    async listen(event, handler) {
      ensureSource();
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set!.delete(handler);
      };
    },
  };
}

function missingTransport(): Transport {
  const fail = () => Promise.reject("the command channel is not available");
  return { invoke: fail, listen: fail };
}

function detect(): Transport {
  if (typeof window === "undefined") return missingTransport();
  if (window.__QV__) return channelTransport(window.__QV__);
  const { protocol, hostname } = window.location;
  if (protocol === "http:" && (hostname === "127.0.0.1" || hostname === "localhost")) {
    return bridgeTransport();
  }
  return missingTransport();
}

let current: Transport | null = null;

export function transport(): Transport {
  if (!current) current = detect();
  return current;
}

// For tests: replaces the transport (null: detect again on next use).
export function setTransport(t: Transport | null): void {
  current = t;
}
