// The renderer's tile workers live as long as the page: its global
// dispatcher keeps them even when no map is left. An idle worker never
// collects its garbage, so after a large layer was shown they kept about
// 200 MB of parsed tiles past Close Project. They are ended when the last
// map goes and started again, with the global dispatcher's request handler,
// before the next map is made. This reaches into the renderer's dispatcher
// (its pool, actors and handlers), which it exports but does not document;
// where those are not as expected, nothing is done and the workers stay.
import maplibregl from "maplibre-gl";

type Handler = (...args: unknown[]) => unknown;

interface Actor {
  messageHandlers?: Record<string, Handler>;
}

interface Pool {
  active: Record<string, boolean>;
  workers: unknown[] | null;
}

interface Dispatcher {
  id: string;
  workerPool: Pool;
  actors: Actor[];
  remove(mapRemoved: boolean): void;
  registerMessageHandler(type: string, handler: Handler): void;
}

// The global dispatcher's handlers, kept while its workers are ended.
let saved: Record<string, Handler> | null = null;

function globalDispatcher(): Dispatcher | null {
  const get = (maplibregl as unknown as { getGlobalDispatcher?: () => Dispatcher }).getGlobalDispatcher;
  const d = get?.();
  const usable =
    d && typeof d.remove === "function" && Array.isArray(d.actors) && d.workerPool && typeof d.workerPool.active === "object";
  return usable ? d : null;
}

// Ends the workers when no map uses them any more (only the global
// dispatcher holds the pool). Call after the map's remove().
export function releaseTileWorkers(): void {
  const d = globalDispatcher();
  if (!d || saved || !d.workerPool.workers) return;
  if (Object.keys(d.workerPool.active).some((id) => id !== String(d.id))) return;
  const handlers = d.actors[0]?.messageHandlers;
  if (!handlers) return;
  saved = { ...handlers };
  d.remove(true);
}

// Starts the workers again for the global dispatcher, with its handlers
// (the tile requests of the workers go through it). Call before a new map.
export function reviveTileWorkers(): void {
  const d = globalDispatcher();
  if (!d || !saved) return;
  const Make = d.constructor as new (pool: Pool, id: string) => Dispatcher;
  d.actors = new Make(d.workerPool, d.id).actors;
  for (const [type, handler] of Object.entries(saved)) d.registerMessageHandler(type, handler);
  saved = null;
}
