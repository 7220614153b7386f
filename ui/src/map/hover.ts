// The hover hints: on every pointer move, the features under the pointer in
// the visible layers give up to four sections of one popup (point layer,
// wind, boundary, plume). Names come from outside the page's code and are
// set as text, never as HTML. Nothing under the pointer closes the popup.
import maplibregl, { type MapGeoJSONFeature, type Map as MlMap, type PointLike } from "maplibre-gl";
import type { LayerDto } from "../commands";
import { hintSections, renderHint } from "./hints";

const WIND_RADIUS_PX = 16;

// Wires the hints to `map`; `context` gives the layer list and whether
// shapes are being edited (no hints then). Returns the unwiring.
export function attachHover(
  map: MlMap,
  context: () => { layers: LayerDto[]; editing: boolean },
): () => void {
  const popup = new maplibregl.Popup({ closeButton: false, closeOnClick: false, offset: 8, maxWidth: "320px" });
  let shown = false;
  const hide = () => {
    if (shown) popup.remove();
    shown = false;
    map.getCanvas().style.cursor = "";
  };
  const look = (e: maplibregl.MapMouseEvent) => {
    const { layers, editing } = context();
    if (editing) {
      hide();
      return;
    }
    const have = (suffix: string) =>
      layers
        .filter((l) => l.visible)
        .map((l) => `layer-${l.id}-${suffix}`)
        .filter((id) => map.getLayer(id) && map.getLayoutProperty(id, "visibility") !== "none");
    const hitLayers = [...have("sensor"), ...have("bound-fill"), ...have("bound-line"), ...have("plume-fill")];
    const under = hitLayers.length ? map.queryRenderedFeatures(e.point, { layers: hitLayers }) : [];
    let wind: MapGeoJSONFeature | null = null;
    const windLayers = have("wind");
    if (windLayers.length) {
      const box: [PointLike, PointLike] = [
        [e.point.x - WIND_RADIUS_PX, e.point.y - WIND_RADIUS_PX],
        [e.point.x + WIND_RADIUS_PX, e.point.y + WIND_RADIUS_PX],
      ];
      let best = Infinity;
      for (const f of map.queryRenderedFeatures(box, { layers: windLayers })) {
        if (f.geometry.type !== "Point") continue;
        const p = map.project(f.geometry.coordinates as [number, number]);
        const d = Math.hypot(p.x - e.point.x, p.y - e.point.y);
        if (d <= WIND_RADIUS_PX && d < best) {
          best = d;
          wind = f;
        }
      }
    }
    const sections = hintSections(under, wind, layers);
    if (sections.length === 0) {
      hide();
      return;
    }
    popup.setLngLat(e.lngLat).setDOMContent(renderHint(sections));
    if (!shown) popup.addTo(map);
    shown = true;
    map.getCanvas().style.cursor = "pointer";
  };
  // One look per frame at most, at the pointer's last place, and none
  // while the map moves (a drag): over a dense layer a look reads hundreds
  // of features, and the pointer's events came faster than the frames.
  let latest: maplibregl.MapMouseEvent | null = null;
  let frame: number | null = null;
  const onMove = (e: maplibregl.MapMouseEvent) => {
    if (map.isMoving()) return;
    latest = e;
    frame ??= requestAnimationFrame(() => {
      frame = null;
      const at = latest;
      latest = null;
      if (at && !map.isMoving()) look(at);
    });
  };
  const onOut = () => {
    latest = null;
    hide();
  };
  // The popup stays at its place on the map, which a zoom or a drag
  // carries away from the pointer: it goes when the map moves, and the
  // pointer's next move looks again.
  map.on("mousemove", onMove);
  map.on("mouseout", onOut);
  map.on("movestart", onOut);
  return () => {
    map.off("mousemove", onMove);
    map.off("mouseout", onOut);
    map.off("movestart", onOut);
    if (frame !== null) cancelAnimationFrame(frame);
    hide();
  };
}
