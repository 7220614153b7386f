// Connects the shape editor and the leak placing to the page: the layer
// chosen for editing in the layers store starts the one or the other, the
// map's clicks and double-clicks reach them, the Delete key removes the
// selected shape, and the plume under the pointer in the layers panel is
// outlined on the map.
import type { MapGeoJSONFeature, MapLayerMouseEvent, MapMouseEvent, Map as MlMap } from "maplibre-gl";
import { getMap, onMapReady, onRestack } from "../map/map-instance";
import { layerById, layerStore } from "../state/layers";
import { onLeavingProject } from "../state/project-scope";
import { editorStore, ShapeEditor, type DrawTool, type ToolEvents, type ToolStyle } from "./editor";
import { nearestLeak, placeClick, placerStore, startPlacing, stopPlacing } from "./leaks";
import { plumeStore } from "./plumes";
import { createTerraTool } from "./terra-tool";

// How long editing waits for the map before giving up.
const MAP_WAIT_MS = 15000;

function waitForMap(): Promise<MlMap> {
  const now = getMap();
  if (now) return Promise.resolve(now);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      off();
      reject(new Error("the map is not available"));
    }, MAP_WAIT_MS);
    const off = onMapReady((map) => {
      clearTimeout(timer);
      queueMicrotask(() => off());
      resolve(map);
    });
  });
}

async function mapTool(events: ToolEvents, style: ToolStyle): Promise<DrawTool> {
  return createTerraTool(await waitForMap(), events, style);
}

export const shapeEditor = new ShapeEditor(mapTool);

// Editing ends, with its last call, before the project is closed or
// another opened.
onLeavingProject(async () => {
  if (layerStore.get().editingLayerId !== null) layerStore.set({ editingLayerId: null });
  await shapeEditor.stop();
});

// Sent with the next start of the editor: the shape to select once loaded.
let pendingSelect: { layerId: number; idx: number } | null = null;

// Starts editing `layerId` with shape `idx` selected (the map's
// double-click on a drawn shape).
export function editShape(layerId: number, idx: number): void {
  pendingSelect = { layerId, idx };
  layerStore.set({ editingLayerId: layerId });
}

// Follows the layers store: which layer is edited, and the styles the
// editor draws with. A layer that is not (or no longer) listed, say one an
// agent deleted, is not edited.
function followEditing(): () => void {
  let current: number | null = null;
  const sync = () => {
    const id = layerStore.get().editingLayerId;
    const layer = id === null ? undefined : layerById(id);
    if (id !== null && !layer) {
      layerStore.set({ editingLayerId: null });
      return;
    }
    if (id !== current) {
      current = id;
      const select = pendingSelect && pendingSelect.layerId === id ? pendingSelect.idx : undefined;
      pendingSelect = null;
      if (layer?.kind === "boundaries" || layer?.kind === "plumes") {
        stopPlacing();
        void shapeEditor.start(layer.id, layer.kind, select);
      } else if (layer?.kind === "leaks") {
        void shapeEditor.stop();
        void startPlacing(layer.id);
      } else {
        void shapeEditor.stop();
        stopPlacing();
      }
      return;
    }
    shapeEditor.restyle();
  };
  sync();
  return layerStore.subscribe(sync);
}

function existing(map: MlMap, ids: string[]): string[] {
  return ids.filter((id) => map.getLayer(id) !== undefined);
}

// A leak placing click: what lies under it, then the action.
function leakClick(map: MlMap, e: MapMouseEvent): void {
  const layerId = placerStore.get().layerId;
  if (layerId === null) return;
  const own = existing(map, [`layer-${layerId}-sensor`]);
  const sensors = existing(
    map,
    layerStore
      .get()
      .layers.filter((l) => l.kind === "sensor" && l.visible)
      .map((l) => `layer-${l.id}-sensor`),
  );
  const hitsOwnPoint = own.length > 0 && map.queryRenderedFeatures(e.point, { layers: own }).length > 0;
  const first: MapGeoJSONFeature | undefined =
    sensors.length > 0 ? map.queryRenderedFeatures(e.point, { layers: sensors })[0] : undefined;
  let sensorPoint = null;
  if (first && first.geometry.type === "Point") {
    const [lon, lat] = first.geometry.coordinates;
    sensorPoint = { lon, lat, value: first.properties?.value };
  }
  void placeClick((leaks) => ({
    nearest: nearestLeak(leaks, (lon, lat) => map.project([lon, lat]), e.point.x, e.point.y),
    hitsOwnPoint,
    sensorPoint,
  }));
}

// A double-click on a drawn plume or boundary of a visible layer, while
// nothing is edited, edits that shape; a plume wins over a boundary.
function shapeDoubleClick(map: MlMap, e: MapLayerMouseEvent | MapMouseEvent): void {
  if (layerStore.get().editingLayerId !== null) return;
  const visible = layerStore.get().layers.filter((l) => l.visible);
  for (const [kind, suffix] of [
    ["plumes", "plume-fill"],
    ["boundaries", "bound-fill"],
  ] as const) {
    const ids = existing(
      map,
      visible.filter((l) => l.kind === kind).map((l) => `layer-${l.id}-${suffix}`),
    );
    if (ids.length === 0) continue;
    const hit = map.queryRenderedFeatures(e.point, { layers: ids })[0];
    if (!hit || typeof hit.id !== "number") continue;
    const layerId = Number(/^layer-(\d+)-/.exec(hit.layer.id)?.[1]);
    if (!Number.isFinite(layerId)) continue;
    e.preventDefault();
    editShape(layerId, hit.id);
    return;
  }
}

const HOVER_SOURCE = "shape-hover";
const HOVER_LAYER = "shape-hover-line";

// Outlines the plume the pointer rests on in the layers panel.
function drawHover(map: MlMap): void {
  const h = plumeStore.get().hovered;
  const p = h ? plumeStore.get().listings[h.layerId]?.list.find((x) => x.idx === h.idx) : undefined;
  const data = {
    type: "FeatureCollection" as const,
    features: p
      ? [{ type: "Feature" as const, properties: {}, geometry: { type: "Polygon" as const, coordinates: [p.vertices] } }]
      : [],
  };
  const source = map.getSource(HOVER_SOURCE);
  if (source && "setData" in source) {
    (source as { setData(d: unknown): void }).setData(data);
  } else if (!source) {
    if (!p) return;
    map.addSource(HOVER_SOURCE, { type: "geojson", data });
    map.addLayer({
      id: HOVER_LAYER,
      type: "line",
      source: HOVER_SOURCE,
      paint: { "line-color": "#ffeb3b", "line-width": 4, "line-opacity": 0.9 },
    });
  }
}

function attach(map: MlMap): () => void {
  const onClick = (e: MapMouseEvent) => leakClick(map, e);
  const onDbl = (e: MapMouseEvent) => shapeDoubleClick(map, e);
  map.on("click", onClick);
  map.on("dblclick", onDbl);
  const offHover = plumeStore.subscribe(() => drawHover(map));
  const offRestack = onRestack(() => {
    if (map.getLayer(HOVER_LAYER)) map.moveLayer(HOVER_LAYER);
  });
  return () => {
    map.off("click", onClick);
    map.off("dblclick", onDbl);
    offHover();
    offRestack();
  };
}

function onKey(e: KeyboardEvent): void {
  if (e.key !== "Delete") return;
  const t = e.target as HTMLElement | null;
  if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
  if (editorStore.get().status !== "ready") return;
  e.preventDefault();
  void shapeEditor.deleteSelected();
}

// Installed by the workspace while it shows; returns the uninstall.
export function installShapeEditing(): () => void {
  const offFollow = followEditing();
  let detach: (() => void) | null = null;
  const offMap = onMapReady((map) => {
    detach?.();
    detach = attach(map);
  });
  window.addEventListener("keydown", onKey);
  return () => {
    offFollow();
    offMap();
    detach?.();
    window.removeEventListener("keydown", onKey);
    void shapeEditor.stop();
    stopPlacing();
  };
}
