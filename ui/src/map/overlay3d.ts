// The 3D view's overlay: each visible point layer drawn from the same
// vector tiles as the 2D map, each point lifted by its "alt" above the
// layer's lowest altitude (height 0 without "alt"), coloured by the same
// ramp and window, computed here.
import { MapboxOverlay } from "@deck.gl/mapbox";
import { MVTLayer } from "@deck.gl/geo-layers";
import { PointCloudLayer } from "@deck.gl/layers";
// The parser itself, on the main thread: the worker loader would fetch its
// worker script from a CDN.
import { MVTLoader } from "@loaders.gl/mvt";
import type { Map as MlMap } from "maplibre-gl";
import { cmd } from "../commands";
import { isPointKind, viewFor, windowOf, type MapInputs } from "./layers";
import { rampColor, tileUrl } from "./style";
import { tileDots, type Dot, type TileFeature } from "./tile-geo";

const HOVER_OUTLINE: [number, number, number] = [255, 235, 59];
const DOT_RADIUS_PX = 3;

export class Overlay3D {
  private overlay: MapboxOverlay | null = null;
  private recorded = false;
  // Altitude baselines by layer id, asked once per opened project.
  private readonly baselines = new Map<number, number | "pending">();
  private inputs: MapInputs | null = null;

  constructor(
    private readonly map: MlMap,
    private readonly onBaseline: () => void,
  ) {}

  // Forgets the baselines (another project was opened).
  resetProject(): void {
    this.baselines.clear();
  }

  private baseline(id: number): number | null {
    const b = this.baselines.get(id);
    if (typeof b === "number") return b;
    if (b === undefined) {
      this.baselines.set(id, "pending");
      cmd
        .sensorAltBaseline(id)
        .then((r) => this.baselines.set(id, r && Number.isFinite(r.min) ? r.min : 0))
        .catch(() => this.baselines.set(id, 0))
        .finally(() => this.onBaseline());
    }
    return null;
  }

  update(inputs: MapInputs): void {
    this.inputs = inputs;
    if (!inputs.is3D) {
      if (this.overlay) this.overlay.setProps({ layers: [] });
      return;
    }
    const win = windowOf(inputs);
    const layers = [];
    let pending = false;
    for (const l of inputs.layers) {
      if (!l.visible || !isPointKind(l.kind)) continue;
      const base = this.baseline(l.id);
      if (base === null) {
        pending = true;
        continue;
      }
      const view = viewFor(inputs, l.id);
      const sel = view.selection;
      const hovered = inputs.hoveredFile?.layerId === l.id ? inputs.hoveredFile.fileIdx : null;
      const url = tileUrl(inputs.tileBase, l.id, inputs.attr, view.revision);
      const palette = inputs.palette;
      layers.push(
        new MVTLayer({
          id: `qv3d-${l.id}-${inputs.attr}`,
          data: url,
          minZoom: 0,
          maxZoom: 22,
          binary: false,
          loaders: [MVTLoader],
          loadOptions: { worker: false },
          onTileError: () => console.warn(`3D: tile load failed (layer ${l.id})`),
          updateTriggers: { renderSubLayers: [palette, win.min, win.max, sel?.join(","), hovered, base] },
          renderSubLayers: (props: { id: string; data: unknown; tile: { index: { x: number; y: number; z: number } } }) => {
            const feats = Array.isArray(props.data) ? (props.data as TileFeature[]) : [];
            // Features of unselected files are left out (radius 0); cells
            // stay while any file is selected.
            const dots = tileDots(feats, props.tile.index, base).filter((d) => {
              if (sel === undefined) return true;
              if (sel.length === 0) return false;
              const f = d.properties.file_idx;
              return typeof f !== "number" || sel.includes(f);
            });
            const lifted = (d: Dot) => d.position;
            const out = [];
            if (hovered !== null) {
              // The hovered file's outline: a larger yellow dot beneath.
              out.push(
                new PointCloudLayer<Dot>({
                  id: `${props.id}-hovered`,
                  data: dots.filter((d) => d.properties.file_idx === hovered),
                  getPosition: lifted,
                  getNormal: [0, 0, 1],
                  getColor: HOVER_OUTLINE,
                  pointSize: DOT_RADIUS_PX + 2,
                  sizeUnits: "pixels",
                  material: false,
                }),
              );
            }
            out.push(
              new PointCloudLayer<Dot>({
                id: `${props.id}-dots`,
                data: dots,
                getPosition: lifted,
                getNormal: [0, 0, 1],
                getColor: (d) => rampColor(palette, win, d.properties.value),
                pointSize: DOT_RADIUS_PX,
                sizeUnits: "pixels",
                // Unlit, so the dots keep the ramp's colours.
                material: false,
                opacity: 0.9,
              }),
            );
            return out;
          },
        }),
      );
    }
    if (!this.overlay) {
      // First added once every baseline is known, so the record counts
      // every layer.
      if (pending) return;
      this.overlay = new MapboxOverlay({ interleaved: false, layers });
      this.map.addControl(this.overlay);
      if (!this.recorded) {
        this.recorded = true;
        cmd.recordActivity("map.3d.overlay", { layers: layers.length }).catch(() => {});
      }
    } else this.overlay.setProps({ layers });
  }

  // The number of 3D tile layers drawn now.
  layerCount(): number {
    return this.inputs?.is3D ? this.inputs.layers.filter((l) => l.visible && isPointKind(l.kind)).length : 0;
  }

  dispose(): void {
    if (this.overlay) {
      this.map.removeControl(this.overlay);
      this.overlay.finalize();
      this.overlay = null;
    }
  }
}
