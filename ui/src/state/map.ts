// How the map draws: the basemap and 3D view from the saved preferences,
// and the attribute and palette that colour the point layers.
import { cmd } from "../commands";
import { Store } from "../store";
import { projectScoped } from "./project-scope";

export type ColorAttr = "value" | "alt_ttf" | "altitude";
export type Palette = "rainbow" | "blackhot";

export interface MapState {
  basemapId: string;
  is3D: boolean;
  sensorColorAttr: ColorAttr;
  sensorPalette: Palette;
}

export const mapStore = new Store<MapState>({
  basemapId: "osm",
  is3D: false,
  sensorColorAttr: "value",
  sensorPalette: "rainbow",
});

// Takes what the saved preferences hold; a key of the wrong type is
// ignored.
export function applyPrefs(text: string | null): void {
  if (!text) return;
  const prefs = JSON.parse(text) as Record<string, unknown>;
  if (prefs === null || typeof prefs !== "object") return;
  const patch: Partial<MapState> = {};
  if (typeof prefs.basemapId === "string") patch.basemapId = prefs.basemapId;
  if (typeof prefs.is3D === "boolean") patch.is3D = prefs.is3D;
  mapStore.set(patch);
}

export async function savePrefs(): Promise<void> {
  const { basemapId, is3D } = mapStore.get();
  try {
    await cmd.uiPrefsSet(JSON.stringify({ basemapId, is3D }));
  } catch {
    console.warn("ui prefs save failed");
  }
}

// What the map keeps for the open project: started afresh whenever another
// project is opened.
export interface MapProjectState {
  // The file under the pointer in the layer panel.
  hoveredFile: { layerId: number; fileIdx: number } | null;
  // Plume layers whose flux planes are shown, by layer id.
  fluxPlanesVisible: Record<number, boolean>;
  // The last 200 "qv://map-debug" payloads, oldest first; no view shows them.
  mapDebug: unknown[];
}

export const mapProjectStore = projectScoped(
  new Store<MapProjectState>({ hoveredFile: null, fluxPlanesVisible: {}, mapDebug: [] }),
  () => ({ hoveredFile: null, fluxPlanesVisible: {}, mapDebug: [] }),
);

export const MAP_DEBUG_KEEP = 200;

export function pushMapDebug(payload: unknown): void {
  mapProjectStore.set((s) => ({ mapDebug: [...s.mapDebug, payload].slice(-MAP_DEBUG_KEEP) }));
}

export function setHoveredFile(layerId: number, fileIdx: number | null): void {
  mapProjectStore.set((s) => {
    if (fileIdx !== null) return { hoveredFile: { layerId, fileIdx } };
    return s.hoveredFile?.layerId === layerId ? { hoveredFile: null } : {};
  });
}

export function setFluxPlanesVisible(layerId: number, on: boolean): void {
  mapProjectStore.set((s) => ({ fluxPlanesVisible: { ...s.fluxPlanesVisible, [layerId]: on } }));
}

export function setBasemap(id: string): void {
  if (mapStore.get().basemapId === id) return;
  mapStore.set({ basemapId: id });
  void savePrefs();
  cmd.recordActivity("map.basemap", { id }).catch(() => {});
}

export function set3D(on: boolean): void {
  if (mapStore.get().is3D === on) return;
  mapStore.set({ is3D: on });
  void savePrefs();
  cmd.recordActivity("map.3d", { on }).catch(() => {});
}
