// The one map of the page, for modules that draw on it without owning it
// (the shape editor, the tests): who holds the map, who waits for it, and
// how a drawing tool keeps its layers above the project's layers.
import type { Map as MlMap } from "maplibre-gl";

// Map layers whose id starts with this are the drawing tool's (the
// default prefix of terra-draw's MapLibre adapter); they stay on top.
export const DRAW_LAYER_PREFIX = "td-";

let current: MlMap | null = null;
const readyListeners = new Set<(map: MlMap) => void>();
const restackListeners = new Set<() => void>();

// The map once its style has loaded, until the map view unmounts.
export function getMap(): MlMap | null {
  return current;
}

// Calls cb with the map now if it is ready, and again each time a new map
// becomes ready (the view may be mounted anew). Returns the unsubscribe.
export function onMapReady(cb: (map: MlMap) => void): () => void {
  readyListeners.add(cb);
  if (current) cb(current);
  return () => {
    readyListeners.delete(cb);
  };
}

// Called by the map view only.
export function setMap(map: MlMap | null): void {
  current = map;
  if (map) for (const cb of [...readyListeners]) cb(map);
}

// Moves every drawing-tool layer to the top, keeping their order. The map
// view calls it at the end of each reconciliation; a tool calls it after it
// adds layers of its own.
export function restack(): void {
  const map = current;
  if (!map) return;
  const draw = (map.getStyle()?.layers ?? []).map((l) => l.id).filter((id) => id.startsWith(DRAW_LAYER_PREFIX));
  // A move restyles and redraws the whole map: none when already on top.
  if (!onTop(map, draw)) for (const id of draw) map.moveLayer(id);
  for (const cb of [...restackListeners]) cb();
}

// Runs cb after every restack (for a tool whose layers are not named with
// the prefix). Returns the unsubscribe.
export function onRestack(cb: () => void): () => void {
  restackListeners.add(cb);
  return () => {
    restackListeners.delete(cb);
  };
}

// Whether `ids` are the topmost layers of the map in this order, but for
// layers `above` says may lie over them.
export function onTop(map: MlMap, ids: string[], above: (id: string) => boolean = () => false): boolean {
  const all = (map.getStyle()?.layers ?? []).map((l) => l.id).filter((id) => !above(id));
  const top = all.slice(all.length - ids.length);
  return ids.length <= all.length && top.every((id, i) => id === ids[i]);
}
