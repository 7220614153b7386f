// The renderer's tile workers: ended with the last map, started again with
// the global dispatcher's handlers before the next one.
import { describe, expect, it, vi } from "vitest";

const GLOBAL = "global-dispatcher";

class FakePool {
  active: Record<string, boolean> = {};
  workers: string[] | null = null;
  made = 0;
  terminated: string[] = [];
  acquire(id: string): string[] {
    this.workers ??= [`w${++this.made}`, `w${++this.made}`];
    this.active[id] = true;
    return this.workers;
  }
  release(id: string): void {
    delete this.active[id];
    if (Object.keys(this.active).length === 0) {
      this.terminated.push(...(this.workers ?? []));
      this.workers = null;
    }
  }
}

class FakeDispatcher {
  actors: Array<{ worker: string; messageHandlers: Record<string, unknown> }>;
  constructor(
    public workerPool: FakePool,
    public id: string,
  ) {
    this.actors = workerPool.acquire(id).map((worker) => ({ worker, messageHandlers: {} }));
  }
  remove(mapRemoved: boolean): void {
    this.actors = [];
    if (mapRemoved) this.workerPool.release(this.id);
  }
  registerMessageHandler(type: string, handler: unknown): void {
    for (const a of this.actors) a.messageHandlers[type] = handler;
  }
}

const pool = new FakePool();
const global = new FakeDispatcher(pool, GLOBAL);
const getResource = () => "tile";
global.registerMessageHandler("GR", getResource);

vi.mock("maplibre-gl", () => ({ default: { getGlobalDispatcher: () => global } }));

const { releaseTileWorkers, reviveTileWorkers } = await import("../src/map/workers");

describe("tile workers", () => {
  it("are ended with the last map and started again with their handlers", () => {
    // A map still uses them: they stay.
    const map = new FakeDispatcher(pool, "1");
    releaseTileWorkers();
    expect(pool.terminated).toEqual([]);
    map.remove(true);
    releaseTileWorkers();
    expect(pool.terminated).toEqual(["w1", "w2"]);
    expect(pool.workers).toBeNull();
    // Twice is once.
    releaseTileWorkers();
    expect(pool.terminated).toEqual(["w1", "w2"]);

    reviveTileWorkers();
    expect(global.actors.map((a) => a.worker)).toEqual(["w3", "w4"]);
    expect(global.actors.every((a) => a.messageHandlers.GR === getResource)).toBe(true);
    expect(pool.active).toEqual({ [GLOBAL]: true });
    // The next map shares them; reviving again changes nothing.
    const next = new FakeDispatcher(pool, "2");
    reviveTileWorkers();
    expect(next.actors.map((a) => a.worker)).toEqual(["w3", "w4"]);
    expect(global.actors.map((a) => a.worker)).toEqual(["w3", "w4"]);
  });
});
