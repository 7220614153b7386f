// How the map draws: the basemap and 3D view from the saved preferences,
// and the attribute and palette that colour the point layers.
import { cmd } from "../commands";
import { Store } from "../store";

export type ColorAttr = "value" | "alt_ttf" | "altitude";
export type Palette = "rainbow" | "blackhot";

export interface MapState {
  basemapId: string | null;
  is3D: boolean;
  sensorColorAttr: ColorAttr;
  sensorPalette: Palette;
}

export const mapStore = new Store<MapState>({
  basemapId: null,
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
