// The polygon drawing tool on the map: terra-draw with its MapLibre
// adapter, in two modes (polygon drawing and selection). Its code comes in
// two chunks of its own, fetched the first time editing starts.
import type { Map as MlMap } from "maplibre-gl";
import type { GeoJSONStoreFeatures } from "terra-draw";
import { restack } from "../map/map-instance";
import type { Rings } from "./commands";
import type { DrawTool, ToolEvents, ToolMode, ToolShape, ToolStyle } from "./editor";
import { isToolId, uuidV4 } from "./outlines";

// Decimals kept of each coordinate.
const PRECISION = 16;

const MODE_NAME: Record<ToolMode, string> = { draw: "polygon", select: "select" };

function polygonStyles(s: ToolStyle) {
  return {
    fillColor: s.color as `#${string}`,
    fillOpacity: s.fillOpacity,
    outlineColor: s.color as `#${string}`,
    outlineWidth: s.width,
  };
}

function selectStyles(s: ToolStyle) {
  return {
    selectedPolygonColor: s.color as `#${string}`,
    selectedPolygonFillOpacity: s.fillOpacity,
    selectedPolygonOutlineColor: s.color as `#${string}`,
    selectedPolygonOutlineWidth: s.width + 1,
  };
}

export async function createTerraTool(map: MlMap, events: ToolEvents, style: ToolStyle): Promise<DrawTool> {
  const [td, adapterModule] = await Promise.all([import("terra-draw"), import("terra-draw-maplibre-gl-adapter")]);
  const { TerraDraw, TerraDrawPolygonMode, TerraDrawSelectMode } = td;

  const feature = {
    draggable: true,
    coordinates: { draggable: true, deletable: true, midpoints: { draggable: true } },
  };
  const select = new TerraDrawSelectMode({
    allowManualDeselection: false,
    // The page handles Delete itself, so that the backend is asked first.
    keyEvents: { deselect: null, delete: null, rotate: null, scale: null },
    flags: { polygon: { feature } },
    styles: selectStyles(style),
  });
  const polygon = new TerraDrawPolygonMode({ styles: polygonStyles(style) });
  const draw = new TerraDraw({
    adapter: new adapterModule.TerraDrawMapLibreGLAdapter({ map, coordinatePrecision: PRECISION }),
    modes: [polygon, select],
    idStrategy: { getId: uuidV4, isValidId: isToolId },
  });
  draw.start();

  draw.on("finish", (id, ctx) => {
    const f = draw.getSnapshotFeature(id);
    if (f?.geometry.type !== "Polygon") return;
    events.finish(String(id), ctx.action === "draw");
  });
  draw.on("select", (id) => events.select(String(id)));
  restack();

  return {
    add(shapes: ToolShape[]): string[] {
      const features = shapes.map(
        (s) =>
          ({
            id: s.id,
            type: "Feature",
            geometry: { type: "Polygon", coordinates: s.rings },
            properties: { mode: "polygon" },
          }) as GeoJSONStoreFeatures,
      );
      const results = draw.addFeatures(features);
      restack();
      return results.filter((r) => !r.valid).map((r) => String(r.id));
    },
    remove(id: string) {
      if (draw.hasFeature(id)) draw.removeFeatures([id]);
    },
    rings(id: string): Rings | null {
      const f = draw.getSnapshotFeature(id);
      if (!f || f.geometry.type !== "Polygon") return null;
      return f.geometry.coordinates.map((r) => r.map((p) => [p[0], p[1]] as [number, number]));
    },
    setMode(mode: ToolMode) {
      draw.setMode(MODE_NAME[mode]);
      restack();
    },
    select(id: string) {
      if (draw.getMode() !== "select") draw.setMode("select");
      if (draw.hasFeature(id)) draw.selectFeature(id);
    },
    setStyle(s: ToolStyle) {
      draw.setModeStyles("polygon", polygonStyles(s));
      draw.setModeStyles("select", selectStyles(s));
    },
    stop() {
      draw.stop();
    },
  };
}
