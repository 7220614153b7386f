// Keeps the map's sources and layers in step with the project's layers:
// one reconciliation after every change of the layer list, palette, colour
// window, colour attribute, revisions, opacity, styles, labels or view
// mode. Creates what is missing, updates styles in place, removes what
// belongs to no layer, then stacks. GeoJSON collections are fetched when a
// layer's source is created or its revision moves on; a failing fetch
// leaves the source as it was.
import type {
  FilterSpecification,
  GeoJSONSource,
  LayerSpecification,
  Map as MlMap,
} from "maplibre-gl";
import { cmd, type LayerDto } from "../commands";
import { isPointKind } from "../logic";
import type { LayerView } from "../state/layers";
import type { ColorAttr, Palette } from "../state/map";
import { DRAW_LAYER_PREFIX, onTop, restack } from "./map-instance";
import {
  ARROW_PIXEL_RATIO,
  ARROW_POINTS,
  ARROW_SIZE,
  colorWindow,
  fileFilterExpr,
  namedColor,
  normaliseFlux,
  plumeLabelText,
  radiusExpr,
  RAMPS,
  rampColorExpr,
  sensorLabelsAllowed,
  sensorLabelText,
  sortKeyExpr,
  tileUrl,
  windIconSizeExpr,
  windLabelText,
  type ColorWindow,
} from "./style";

export interface MapInputs {
  layers: LayerDto[];
  views: Record<number, LayerView>;
  palette: Palette;
  attr: ColorAttr;
  is3D: boolean;
  hoveredFile: { layerId: number; fileIdx: number } | null;
  fluxPlanesVisible: Record<number, boolean>;
  tileBase: string;
}

const EMPTY: GeoJSON.FeatureCollection = { type: "FeatureCollection", features: [] };
const REGULAR = ["Open Sans Regular"];
const BOLD = ["Open Sans Bold"];

export { isPointKind };

export function viewFor(inputs: MapInputs, id: number): LayerView {
  return (
    inputs.views[id] ?? { opacity: 1, labelsShown: false, revision: 0, plumeColorIdx: 4, plumeLineWidth: 2 }
  );
}

// The colour window of the visible point layers.
export function windowOf(inputs: MapInputs): ColorWindow {
  return colorWindow(
    inputs.layers
      .filter((l) => l.visible && isPointKind(l.kind))
      .map((l) => viewFor(inputs, l.id).range?.range),
  );
}

// Whether the colour range of a visible point layer is being read. A point
// layer's draw order follows the colour window (sortKeyExpr), and a new
// order makes the renderer lay out every tile of the layer again: a layer
// is first added once the window is known.
export function rangesPending(inputs: MapInputs): boolean {
  return inputs.layers.some((l) => {
    const r = l.visible && isPointKind(l.kind) ? viewFor(inputs, l.id).range : undefined;
    return r !== undefined && r.range === undefined;
  });
}

// The order of map layers from bottom to top, by the project's layers.
export function stackOrder(inputs: MapInputs): string[] {
  const maxOf = (l: LayerDto) => {
    const m = viewFor(inputs, l.id).range?.range?.max;
    return typeof m === "number" && Number.isFinite(m) ? m : -Infinity;
  };
  const points = (kind: string) =>
    inputs.layers
      .filter((l) => l.visible && l.kind === kind)
      .map((l, i) => ({ l, i }))
      .sort((a, b) => maxOf(a.l) - maxOf(b.l) || a.i - b.i)
      .flatMap(({ l }) => [`layer-${l.id}-sensor`, `layer-${l.id}-sensor-label`]);
  const of = (kind: string, suffixes: string[]) =>
    inputs.layers.filter((l) => l.kind === kind).flatMap((l) => suffixes.map((s) => `layer-${l.id}-${s}`));
  return [
    ...points("sensor"),
    ...points("leaks"),
    ...of("boundaries", ["bound-fill", "bound-line", "bound-label"]),
    ...of("plumes", ["plume-fill", "flux-planes", "plume-line", "plume-label"]),
    ...of("wind", ["wind", "wind-label"]),
  ];
}

function parseCollection(text: unknown): GeoJSON.FeatureCollection | null {
  try {
    const v = typeof text === "string" ? JSON.parse(text) : text;
    if (v && typeof v === "object" && Array.isArray((v as GeoJSON.FeatureCollection).features)) {
      return v as GeoJSON.FeatureCollection;
    }
  } catch {
    // a reply that is not a collection changes nothing
  }
  return null;
}

// Draws the wind arrow for one colour: a downward arrow outline, white
// under the colour, at 4× for sharp scaling.
function arrowImage(color: string): ImageData | null {
  const px = ARROW_SIZE * ARROW_PIXEL_RATIO;
  const canvas = document.createElement("canvas");
  canvas.width = px;
  canvas.height = px;
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  ctx.scale(ARROW_PIXEL_RATIO, ARROW_PIXEL_RATIO);
  ctx.lineJoin = "round";
  ctx.beginPath();
  ARROW_POINTS.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
  ctx.closePath();
  ctx.strokeStyle = "#ffffff";
  ctx.lineWidth = 3;
  ctx.stroke();
  ctx.strokeStyle = color;
  ctx.lineWidth = 1.5;
  ctx.stroke();
  return ctx.getImageData(0, 0, px, px);
}

// A layer as this module writes it; the renderer checks it when added.
interface Spec {
  id: string;
  type: string;
  source?: string;
  "source-layer"?: string;
  filter?: unknown;
  layout?: Record<string, unknown>;
  paint?: Record<string, unknown>;
}

export class LayerSync {
  // The tile URL each point source was made with.
  private readonly urls = new Map<number, string>();
  // The revision whose collection a GeoJSON source holds (or is fetching).
  private readonly fetched = new Map<string, string>();
  private disposed = false;

  constructor(private readonly map: MlMap) {}

  dispose(): void {
    this.disposed = true;
  }

  reconcile(inputs: MapInputs): void {
    const map = this.map;
    const win = windowOf(inputs);
    const keep = new Set<number>();
    for (const layer of inputs.layers) {
      keep.add(layer.id);
      const view = viewFor(inputs, layer.id);
      // One layer the renderer refuses must not keep the others off the map.
      try {
        if (isPointKind(layer.kind)) this.pointLayer(layer, view, inputs, win);
        else if (layer.kind === "wind") this.windLayer(layer, view);
        else if (layer.kind === "boundaries") this.boundaryLayer(layer, view);
        else if (layer.kind === "plumes") this.plumeLayer(layer, view, inputs);
      } catch (e) {
        console.warn(`map: layer ${layer.id} not drawn: ${String(e)}`);
      }
    }
    this.removeStale(keep);
    // Moving a layer restyles and redraws the whole map, even to where it
    // already is: only a stack out of order is moved.
    const order = stackOrder(inputs).filter((id) => map.getLayer(id));
    if (!onTop(map, order, (id) => id.startsWith(DRAW_LAYER_PREFIX))) {
      for (const id of order) map.moveLayer(id);
    }
    restack();
  }

  private removeStale(keep: Set<number>): void {
    const map = this.map;
    const owner = (name: string) => {
      const m = /^layer-(\d+)(-|$)/.exec(name);
      return m ? Number(m[1]) : null;
    };
    for (const l of map.getStyle()?.layers ?? []) {
      const id = owner(l.id);
      if (id !== null && !keep.has(id)) map.removeLayer(l.id);
    }
    for (const name of Object.keys(map.getStyle()?.sources ?? {})) {
      const id = owner(name);
      if (id !== null && !keep.has(id)) {
        map.removeSource(name);
        this.urls.delete(id);
        for (const k of [...this.fetched.keys()]) if (owner(k) === id) this.fetched.delete(k);
      }
    }
  }

  // Adds the layer, or sets its paint, layout and filter where they differ.
  private upsert(spec: Spec): void {
    const map = this.map;
    if (!map.getLayer(spec.id)) {
      const add: Spec = { ...spec };
      if (add.filter === undefined) delete add.filter;
      map.addLayer(add as unknown as LayerSpecification);
      return;
    }
    const s = spec;
    for (const [k, v] of Object.entries(s.paint ?? {})) {
      if (JSON.stringify(map.getPaintProperty(spec.id, k)) !== JSON.stringify(v)) {
        map.setPaintProperty(spec.id, k, v);
      }
    }
    for (const [k, v] of Object.entries(s.layout ?? {})) {
      if (JSON.stringify(map.getLayoutProperty(spec.id, k)) !== JSON.stringify(v)) {
        map.setLayoutProperty(spec.id, k, v);
      }
    }
    const f = (s.filter ?? null) as FilterSpecification | null;
    if (JSON.stringify(map.getFilter(spec.id) ?? null) !== JSON.stringify(f)) map.setFilter(spec.id, f);
  }

  private drop(id: string): void {
    if (this.map.getLayer(id)) this.map.removeLayer(id);
  }

  private ensureGeoJson(name: string): void {
    if (!this.map.getSource(name)) this.map.addSource(name, { type: "geojson", data: EMPTY });
  }

  // Fills source `name` from `load` when `key` differs from what it holds.
  private fill(
    name: string,
    key: string,
    load: () => Promise<string>,
    shape: (c: GeoJSON.FeatureCollection) => GeoJSON.FeatureCollection = (c) => c,
  ): void {
    if (this.fetched.get(name) === key) return;
    this.fetched.set(name, key);
    load()
      .then((text) => {
        const c = parseCollection(text);
        if (!c || this.disposed || this.fetched.get(name) !== key) return;
        const src = this.map.getSource(name) as GeoJSONSource | undefined;
        src?.setData(shape(c));
      })
      .catch(() => {
        // The map stays as it was; a later change tries again.
        if (this.fetched.get(name) === key) this.fetched.delete(name);
      });
  }

  private pointLayer(layer: LayerDto, view: LayerView, inputs: MapInputs, win: ColorWindow): void {
    const map = this.map;
    const src = `layer-${layer.id}`;
    const circle = `${src}-sensor`;
    const url = tileUrl(inputs.tileBase, layer.id, inputs.attr, view.revision);
    if (this.urls.get(layer.id) !== url && map.getSource(src)) {
      this.drop(circle);
      map.removeSource(src);
    }
    if (!map.getLayer(circle) && rangesPending(inputs)) return;
    if (!map.getSource(src)) {
      map.addSource(src, { type: "vector", tiles: [url], minzoom: 0, maxzoom: 22 });
      this.urls.set(layer.id, url);
    }
    const op = view.opacity;
    const fill = layer.sensorFillEnabled !== false;
    const strokeColor = layer.sensorStrokeColor;
    const strokeWidth = layer.sensorStrokeWidth ?? 0;
    const hasStroke = !!strokeColor && strokeWidth > 0;
    const hovered = inputs.hoveredFile?.layerId === layer.id ? inputs.hoveredFile.fileIdx : null;
    const isHovered = ["==", ["to-number", ["get", "file_idx"], -1], hovered ?? -2];
    const shown = layer.visible && !inputs.is3D;
    this.upsert({
      id: circle,
      type: "circle",
      source: src,
      "source-layer": "sensor",
      filter: fileFilterExpr(view.selection) ?? undefined,
      layout: {
        visibility: shown ? "visible" : "none",
        "circle-sort-key": sortKeyExpr(win),
      },
      paint: {
        "circle-color": rampColorExpr(inputs.palette, win),
        "circle-radius": radiusExpr(layer.sensorRadiusMode, layer.sensorRadiusMeters),
        "circle-opacity": fill ? 0.9 * op : 0,
        "circle-stroke-color": (hovered !== null
          ? ["case", isHovered, "#ffeb3b", strokeColor ?? "rgba(0,0,0,0)"]
          : (strokeColor ?? "rgba(0,0,0,0)")),
        "circle-stroke-width": (hovered !== null
          ? ["case", isHovered, 3, hasStroke ? strokeWidth : 0]
          : hasStroke ? strokeWidth : 0),
        "circle-stroke-opacity": (hovered !== null ? ["case", isHovered, 1, op] : op),
      },
    });

    // Labels of a small layer, from its points collection.
    const labels = `${src}-sensor-labels`;
    const label = `${src}-sensor-label`;
    if (view.labelsShown && sensorLabelsAllowed(layer.rowCount)) {
      this.ensureGeoJson(labels);
      this.fill(
        labels,
        `${inputs.attr}|${view.revision}|${layer.rowCount}`,
        () => cmd.layerSensorPointsGeojson(layer.id, inputs.attr),
        (c) => ({
          ...c,
          features: c.features.map((f) => ({
            ...f,
            properties: {
              ...f.properties,
              label: sensorLabelText(f.properties?.lat, f.properties?.lon, f.properties?.value),
            },
          })),
        }),
      );
      this.upsert({
        id: label,
        type: "symbol",
        source: labels,
        layout: {
          visibility: layer.visible ? "visible" : "none",
          "text-field": ["get", "label"],
          "text-font": REGULAR,
          "text-size": 11,
          "text-anchor": "top",
          "text-offset": [0, 0.6],
        },
        paint: {
          "text-color": "#111827",
          "text-halo-color": "#ffffff",
          "text-halo-width": 1.5,
          "text-opacity": op,
        },
      });
    } else {
      this.drop(label);
      if (map.getSource(labels)) {
        map.removeSource(labels);
        this.fetched.delete(labels);
      }
    }
  }

  private windLayer(layer: LayerDto, view: LayerView): void {
    const src = `layer-${layer.id}`;
    this.ensureGeoJson(src);
    this.fill(src, String(view.revision), () => cmd.layerWindGeojson(layer.id), (c) => ({
      ...c,
      features: c.features.map((f) => {
        const label = windLabelText(f.properties?.speed_ms, f.properties?.direction_deg);
        return { ...f, properties: { ...f.properties, label: label ?? "" } };
      }),
    }));
    const color = namedColor(layer.arrowColorIdx, 0);
    const image = `qv-arrow-${color}`;
    if (!this.map.hasImage(image)) {
      const data = arrowImage(color);
      if (data) this.map.addImage(image, data, { pixelRatio: ARROW_PIXEL_RATIO });
    }
    const vis = layer.visible ? "visible" : "none";
    this.upsert({
      id: `${src}-wind`,
      type: "symbol",
      source: src,
      layout: {
        visibility: vis,
        "icon-image": image,
        "icon-rotate": ["to-number", ["get", "direction_deg"], 0],
        "icon-rotation-alignment": "map",
        "icon-allow-overlap": true,
        "icon-ignore-placement": true,
        "icon-size": windIconSizeExpr(),
      },
      paint: { "icon-opacity": 0.65 * view.opacity },
    });
    if (view.labelsShown) {
      this.upsert({
        id: `${src}-wind-label`,
        type: "symbol",
        source: src,
        filter: ["!=", ["get", "label"], ""],
        layout: {
          visibility: vis,
          "text-field": ["get", "label"],
          "text-font": BOLD,
          "text-size": 12,
          "text-anchor": "top",
          "text-offset": [0, 0.8],
        },
        paint: { "text-color": "#111827", "text-halo-color": "#ffffff", "text-halo-width": 1.5, "text-opacity": view.opacity },
      });
    } else this.drop(`${src}-wind-label`);
  }

  private boundaryLayer(layer: LayerDto, view: LayerView): void {
    const src = `layer-${layer.id}`;
    this.ensureGeoJson(src);
    this.fill(src, String(view.revision), () => cmd.layerBoundariesGeojson(layer.id));
    const vis = layer.visible ? "visible" : "none";
    this.upsert({
      id: `${src}-bound-fill`,
      type: "fill",
      source: src,
      layout: { visibility: vis },
      paint: { "fill-color": "#000000", "fill-opacity": 0 },
    });
    const width = layer.boundaryLineWidth && layer.boundaryLineWidth > 0 ? layer.boundaryLineWidth : 2;
    this.upsert({
      id: `${src}-bound-line`,
      type: "line",
      source: src,
      layout: { visibility: vis },
      paint: { "line-color": namedColor(layer.boundaryColorIdx, 1), "line-width": width, "line-opacity": view.opacity },
    });
    if (view.labelsShown) {
      this.upsert({
        id: `${src}-bound-label`,
        type: "symbol",
        source: src,
        filter: ["==", ["typeof", ["get", "name"]], "string"],
        layout: {
          visibility: vis,
          "text-field": ["get", "name"],
          "text-font": BOLD,
          "text-size": 13,
          "text-allow-overlap": true,
        },
        paint: { "text-color": "#111827", "text-halo-color": "#ffffff", "text-halo-width": 1.5, "text-opacity": view.opacity },
      });
    } else this.drop(`${src}-bound-label`);
  }

  private plumeLayer(layer: LayerDto, view: LayerView, inputs: MapInputs): void {
    const src = `layer-${layer.id}`;
    this.ensureGeoJson(src);
    this.fill(src, String(view.revision), () => cmd.layerPlumesGeojson(layer.id), (c) => ({
      ...c,
      features: c.features.map((f) => ({
        ...f,
        properties: { ...f.properties, label: plumeLabelText(f.properties ?? {}) ?? "" },
      })),
    }));
    const vis = layer.visible ? "visible" : "none";
    const op = view.opacity;
    this.upsert({
      id: `${src}-plume-fill`,
      type: "fill",
      source: src,
      layout: { visibility: vis },
      paint: { "fill-color": "#000000", "fill-opacity": 0 },
    });
    this.upsert({
      id: `${src}-plume-line`,
      type: "line",
      source: src,
      layout: { visibility: vis, "line-cap": "round", "line-join": "round" },
      paint: {
        "line-color": namedColor(view.plumeColorIdx, 4),
        "line-width": Math.min(8, Math.max(1, view.plumeLineWidth || 2)),
        "line-opacity": op,
      },
    });
    if (view.labelsShown) {
      this.upsert({
        id: `${src}-plume-label`,
        type: "symbol",
        source: src,
        filter: ["!=", ["get", "label"], ""],
        layout: {
          visibility: vis,
          "text-field": ["get", "label"],
          "text-font": BOLD,
          "text-size": 12,
          "text-allow-overlap": true,
          "text-ignore-placement": true,
        },
        paint: { "text-color": "#111827", "text-halo-color": "#ffffff", "text-halo-width": 1.5, "text-opacity": op },
      });
    } else this.drop(`${src}-plume-label`);

    const fluxSrc = `${src}-flux-src`;
    const flux = `${src}-flux-planes`;
    if (inputs.fluxPlanesVisible[layer.id]) {
      this.ensureGeoJson(fluxSrc);
      this.fill(fluxSrc, String(view.revision), () => cmd.layerFluxPlanesGeojson(layer.id), (c) => ({
        ...c,
        features: normaliseFlux(c.features),
      }));
      const stops: unknown[] = [];
      for (const [t, color] of RAMPS[inputs.palette]) stops.push(t, color);
      this.upsert({
        id: flux,
        type: "line",
        source: fluxSrc,
        layout: { visibility: vis, "line-cap": "round" },
        paint: {
          "line-color": ["interpolate", ["linear"], ["to-number", ["get", "norm"], 0], ...stops],
          "line-width": 3,
          "line-opacity": ["case", ["==", ["get", "withSignal"], true], op, op / 4],
        },
      });
    } else {
      this.drop(flux);
      if (this.map.getSource(fluxSrc)) {
        this.map.removeSource(fluxSrc);
        this.fetched.delete(fluxSrc);
      }
    }
  }
}
