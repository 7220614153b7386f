// A stand-in for the command channel: commands answered by handlers the
// test gives, every call recorded, events sent by the test.
import type { Transport } from "../src/transport";

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeTransport implements Transport {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private listeners = new Map<string, Set<(p: unknown) => void>>();

  constructor(public handlers: Record<string, Handler> = {}) {}

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const h = this.handlers[cmd];
    if (!h) throw `Command ${cmd} not found`;
    return await h(args);
  }

  async listen(event: string, handler: (p: unknown) => void): Promise<() => void> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const h of this.listeners.get(event) ?? []) h(payload);
  }

  sent(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

// A command failure as the backend sends it.
export function appError(kind: string, message: string) {
  return { kind, message };
}
