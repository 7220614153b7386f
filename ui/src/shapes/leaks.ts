// "Place leaks" on a Leaks layer: a click on a listed leak (within 12
// pixels, or on the layer's own drawn point) removes it; otherwise a click
// on a point of a visible Sensor layer adds a leak there with that point's
// value. The layer's leaks are listed once when the mode starts and then
// kept here.
import { Store } from "../store";
import { showError } from "../state/errors";
import { bumpRevision, ensureRange, layerById, refreshFiles, refreshLayers } from "../state/layers";
import { shapeCmd, type LeakPointDto } from "./commands";

export const LEAK_HIT_PX = 12;

export interface PlacerState {
  layerId: number | null;
  leaks: LeakPointDto[];
}

export const placerStore = new Store<PlacerState>({ layerId: null, leaks: [] });

// What the map found under a click.
export interface LeakClick {
  // The listed leak nearest to the click, with its distance in screen px.
  nearest: { idx: number; px: number } | null;
  // The click hit a drawn point of the Leaks layer itself.
  hitsOwnPoint: boolean;
  // The first rendered point of a visible Sensor layer under the click.
  sensorPoint: { lon: number; lat: number; value: unknown } | null;
}

export type LeakAction =
  | { type: "remove"; idx: number }
  | { type: "add"; lat: number; lon: number; value: number | null }
  | null;

export function decideLeakClick(c: LeakClick): LeakAction {
  if (c.nearest && (c.nearest.px <= LEAK_HIT_PX || c.hitsOwnPoint)) return { type: "remove", idx: c.nearest.idx };
  if (!c.sensorPoint) return null;
  const v = c.sensorPoint.value;
  return {
    type: "add",
    lat: c.sensorPoint.lat,
    lon: c.sensorPoint.lon,
    value: typeof v === "number" && Number.isFinite(v) ? v : null,
  };
}

// The leak nearest to screen point (x, y), `project` giving a leak's
// screen position.
export function nearestLeak(
  leaks: LeakPointDto[],
  project: (lon: number, lat: number) => { x: number; y: number },
  x: number,
  y: number,
): { idx: number; px: number } | null {
  let best: { idx: number; px: number } | null = null;
  for (const l of leaks) {
    const p = project(l.lon, l.lat);
    const px = Math.hypot(p.x - x, p.y - y);
    if (best === null || px < best.px) best = { idx: l.idx, px };
  }
  return best;
}

// Calls run one after another, so quick clicks see the list as the
// previous one left it.
let queue: Promise<void> = Promise.resolve();

function serial(step: () => Promise<void>): Promise<void> {
  queue = queue.then(step, step);
  return queue;
}

export function startPlacing(layerId: number): Promise<void> {
  placerStore.set({ layerId, leaks: [] });
  return serial(async () => {
    try {
      const leaks = await shapeCmd.leakPointsList(layerId);
      if (placerStore.get().layerId === layerId) placerStore.set({ leaks });
    } catch (e) {
      showError(e);
    }
  });
}

export function stopPlacing(): void {
  placerStore.set({ layerId: null, leaks: [] });
}

async function afterChange(layerId: number): Promise<void> {
  bumpRevision(layerId);
  await refreshLayers();
  await refreshFiles(layerId);
  const layer = layerById(layerId);
  if (layer) await ensureRange(layer);
}

// Carries out a click's action on the layer being placed into; `click` is
// read when the step runs, so it sees the list as earlier clicks left it.
export function placeClick(click: (leaks: LeakPointDto[]) => LeakClick): Promise<void> {
  return serial(async () => {
    const layerId = placerStore.get().layerId;
    if (layerId === null) return;
    const action = decideLeakClick(click(placerStore.get().leaks));
    if (!action) return;
    try {
      if (action.type === "remove") {
        await shapeCmd.leakPointRemove(layerId, action.idx);
        if (placerStore.get().layerId === layerId) {
          placerStore.set((s) => ({ leaks: s.leaks.filter((l) => l.idx !== action.idx) }));
        }
      } else {
        const idx = await shapeCmd.leakPointAdd(layerId, action.lat, action.lon, action.value);
        if (placerStore.get().layerId === layerId) {
          placerStore.set((s) => ({ leaks: [...s.leaks, { idx, lat: action.lat, lon: action.lon, value: action.value }] }));
        }
      }
    } catch (e) {
      showError(e);
      return;
    }
    await afterChange(layerId);
  });
}
