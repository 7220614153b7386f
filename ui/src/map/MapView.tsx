// The map view of the workspace: the map over its basemap, kept in step with
// the page's stores, with the basemap switcher and the 2D/3D buttons.
import maplibregl, { type Map as MlMap, type StyleSpecification } from "maplibre-gl";
import "maplibre-gl/dist/maplibre-gl.css";
import { useEffect, useRef, type ReactNode } from "react";
import { cmd, type LayerDto } from "../commands";
import { listen } from "../ipc";
import { ensureRange, layerStore } from "../state/layers";
import { mapProjectStore, mapStore, pushMapDebug, set3D, setBasemap } from "../state/map";
import { projectStore } from "../state/project-scope";
import { useStore } from "../store";
import { attachHover } from "./hover";
import { isPointKind, LayerSync, type MapInputs } from "./layers";
import { setMap } from "./map-instance";
import { Overlay3D } from "./overlay3d";
import { basemapById, basemaps, glyphsUrl, offered, SATELLITE_NOT_CONFIGURED, tileBase } from "./sources";
import { fitTo } from "./fit";
import { previewGestures } from "./preview";
import { holdTileFrames, presentSettledFrames, recordQvAnswer } from "./webview";
import { releaseTileWorkers, reviveTileWorkers } from "./workers";

declare global {
  interface Window {
    // The map, for the browser tests' rendered-feature queries and the
    // window's timing script; set only when the page is served by the
    // loopback test bridge or the window is in map-debug mode.
    __QV_MAP__?: MlMap;
  }
}

const PLAIN_BACKGROUND = "#e9edf1";
const WHEEL_ZOOM_PER_DELTA = 0.005;

function baseStyle(basemapId: string | null): StyleSpecification {
  const b = basemapById(basemapId);
  const style: StyleSpecification = {
    version: 8,
    glyphs: glyphsUrl(),
    sources: {},
    layers: [{ id: "background", type: "background", paint: { "background-color": PLAIN_BACKGROUND } }],
    // A paint change shows at once: a transition redraws the whole map for
    // each of its frames, and with software drawing those frames are slow.
    transition: { duration: 0, delay: 0 },
  };
  if (b.url) {
    style.sources.osm = { type: "raster", tiles: [b.url], tileSize: 256, maxzoom: b.maxzoom, attribution: b.attribution };
    style.layers.push({ id: "osm", type: "raster", source: "osm" });
  }
  return style;
}

// Replaces the basemap's source and layer with `id`'s tiles, under every
// other layer.
function applyBasemap(map: MlMap, id: string | null): void {
  const b = basemapById(id);
  if (map.getLayer("osm")) map.removeLayer("osm");
  if (map.getSource("osm")) map.removeSource("osm");
  if (!b.url) return;
  map.addSource("osm", { type: "raster", tiles: [b.url], tileSize: 256, maxzoom: b.maxzoom, attribution: b.attribution });
  const layers = map.getStyle()?.layers ?? [];
  const above = layers.find((l) => l.id !== "background");
  map.addLayer({ id: "osm", type: "raster", source: "osm" }, above?.id);
}

function set3DControls(map: MlMap, on: boolean, animate: boolean): void {
  if (on) {
    map.setMaxPitch(85);
    map.dragRotate.enable();
    map.touchZoomRotate.enableRotation();
    map.touchPitch.enable();
    map.easeTo({ pitch: 55, duration: animate ? 400 : 0 });
  } else {
    map.dragRotate.disable();
    map.touchZoomRotate.disableRotation();
    map.touchPitch.disable();
    map.easeTo({ pitch: 0, bearing: 0, duration: animate ? 300 : 0 });
  }
}

// In the window, tiles come over the "qv" scheme, which the web view
// answers reliably only to the page itself, not to the renderer's workers:
// the renderer hands those requests to this main-thread fetch.
let qvProtocolAdded = false;
function addQvProtocol(): void {
  if (qvProtocolAdded || !tileBase().startsWith("qv:")) return;
  qvProtocolAdded = true;
  // A cancelled scheme request can leave the web view's later requests
  // waiting, so a request the renderer gives up is let finish and dropped.
  maplibregl.addProtocol("qv", async (params, abort) => {
    const res = await fetch(params.url);
    const data = await res.arrayBuffer();
    recordQvAnswer(params.url, res.status, data);
    if (abort.signal.aborted) throw new DOMException("aborted", "AbortError");
    if (!res.ok) throw new Error(`tile ${res.status}`);
    return { data };
  });
}

function servedByBridge(): boolean {
  return !window.__QV__ && window.location.protocol === "http:";
}

// `children` are drawn over the map (the shape editor's toolbar).
export function MapView({ children }: { children?: ReactNode }) {
  const container = useRef<HTMLDivElement>(null);
  const layers = useStore(layerStore, (s) => s.layers);
  const basemapId = useStore(mapStore, (s) => s.basemapId);
  const is3D = useStore(mapStore, (s) => s.is3D);
  const hasPoints = layers.some((l) => isPointKind(l.kind));

  useEffect(() => {
    const el = container.current;
    if (!el) return;
    addQvProtocol();
    reviveTileWorkers();
    const map = new maplibregl.Map({
      container: el,
      style: baseStyle(mapStore.get().basemapId),
      center: [0, 0],
      zoom: 1,
      attributionControl: false,
      dragRotate: false,
      scrollZoom: false,
      pitchWithRotate: false,
      fadeDuration: 0,
    });
    // Without a network every basemap tile fails, and a tile that answers
    // 404 or 500 is simply missing: the renderer's errors go to the log
    // once per kind of failure, never once per tile.
    const reported = new Set<string>();
    map.on("error", (e: { error?: { message?: string }; sourceId?: string }) => {
      const what = e.sourceId === "osm" ? "basemap tiles unavailable" : (e.error?.message ?? "unknown error");
      const key = e.sourceId?.startsWith("layer-") ? "layer tiles" : what;
      if (reported.has(key)) return;
      reported.add(key);
      console.warn(`map: ${key === "layer tiles" ? `a tile of ${e.sourceId} failed: ${what}` : what}`);
    });
    map.touchZoomRotate.disableRotation();
    map.touchPitch.disable();
    map.addControl(new maplibregl.NavigationControl({ visualizePitch: false, showCompass: true }), "top-right");
    if (servedByBridge() || window.__QV_MAP_DEBUG__) window.__QV_MAP__ = map;
    const hold = window.__QV__ ? holdTileFrames(map) : null;
    const stopPresenting = window.__QV__ ? presentSettledFrames(map, () => hold?.holding() ?? false) : () => {};
    // The window's web view shows a WebGL frame once the next one is drawn.
    const preview = previewGestures(map, window.__QV__ ? 1 : 0);

    // The wheel zooms by −deltaY × 0.005 per event about the pointer,
    // clamped to 0 … 22, without animation.
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const z = Math.min(22, Math.max(0, map.getZoom() - e.deltaY * WHEEL_ZOOM_PER_DELTA));
      const rect = map.getCanvas().getBoundingClientRect();
      const around = map.unproject([e.clientX - rect.left, e.clientY - rect.top]);
      preview.wheel();
      map.zoomTo(z, { duration: 0, around });
    };
    el.addEventListener("wheel", onWheel, { passive: false });

    const sync = new LayerSync(map);
    let overlay: Overlay3D | null = null;
    let fitted = new Set<number>();
    let project = projectStore.get().project;
    let basemap = mapStore.get().basemapId;
    let mode3D = mapStore.get().is3D;
    let ready = false;
    let scheduled = false;

    const inputs = (): MapInputs => {
      const ls = layerStore.get();
      const ms = mapStore.get();
      const mp = mapProjectStore.get();
      return {
        layers: ls.layers,
        views: ls.views,
        palette: ms.sensorPalette,
        attr: ms.sensorColorAttr,
        is3D: ms.is3D,
        hoveredFile: mp.hoveredFile,
        fluxPlanesVisible: mp.fluxPlanesVisible,
        tileBase: tileBase(),
      };
    };

    const fitNew = (list: LayerDto[]) => {
      for (const l of list) {
        if (l.rowCount <= 0 || fitted.has(l.id)) continue;
        fitted.add(l.id);
        const at = project;
        cmd
          .layerBbox(l.id)
          .then((box) => {
            if (at === project) fitTo(map, box);
          })
          .catch(() => {});
      }
    };

    const run = () => {
      scheduled = false;
      if (!ready) return;
      const p = projectStore.get().project;
      if (p !== project) {
        project = p;
        fitted = new Set();
        overlay?.resetProject();
      }
      const ms = mapStore.get();
      if (ms.basemapId !== basemap) {
        basemap = ms.basemapId;
        applyBasemap(map, basemap);
      }
      if (ms.is3D !== mode3D) {
        mode3D = ms.is3D;
        set3DControls(map, mode3D, true);
      }
      const inp = inputs();
      for (const l of inp.layers) if (isPointKind(l.kind)) void ensureRange(l);
      sync.reconcile(inp);
      if (inp.is3D && !overlay) overlay = new Overlay3D(map, schedule);
      overlay?.update(inp);
      fitNew(inp.layers);
    };
    // Store changes come in bursts; one reconciliation per frame.
    function schedule() {
      if (scheduled) return;
      scheduled = true;
      requestAnimationFrame(run);
    }

    map.on("load", () => {
      ready = true;
      if (mode3D) set3DControls(map, true, false);
      setMap(map);
      run();
    });
    let seen = mapProjectStore.get();
    const unsubs = [
      layerStore.subscribe(schedule),
      mapStore.subscribe(schedule),
      // Not for the map-debug record, which grows with every tile served.
      mapProjectStore.subscribe(() => {
        const s = mapProjectStore.get();
        if (s.hoveredFile === seen.hoveredFile && s.fluxPlanesVisible === seen.fluxPlanesVisible) return;
        seen = s;
        schedule();
      }),
      projectStore.subscribe(schedule),
      attachHover(map, () => ({
        layers: layerStore.get().layers,
        editing: layerStore.get().editingLayerId !== null,
      })),
    ];
    let unlistenDebug: (() => void) | null = null;
    let gone = false;
    listen("qv://map-debug", pushMapDebug)
      .then((u) => (gone ? u() : (unlistenDebug = u)))
      .catch(() => {});
    const resize = new ResizeObserver(() => map.resize());
    resize.observe(el);
    return () => {
      gone = true;
      unlistenDebug?.();
      for (const u of unsubs) u();
      resize.disconnect();
      el.removeEventListener("wheel", onWheel);
      preview.stop();
      stopPresenting();
      hold?.stop();
      sync.dispose();
      overlay?.dispose();
      setMap(null);
      if (window.__QV_MAP__ === map) delete window.__QV_MAP__;
      map.remove();
      releaseTileWorkers();
    };
  }, []);

  const current = basemapById(basemapId);
  return (
    <div className="map-area">
      <div className="map-canvas" ref={container} data-testid="map" />
      {children}
      <div className="map-controls">
        <div className="basemap-switcher" role="group" aria-label="Basemap">
          {basemaps().map((b) => {
            // Not disabled outright, so that its tooltip still shows.
            const off = !offered(b);
            return (
              <button
                key={b.id}
                className={b.id === current.id ? "active" : ""}
                aria-pressed={b.id === current.id}
                aria-disabled={off || undefined}
                title={off ? SATELLITE_NOT_CONFIGURED : undefined}
                onClick={() => {
                  if (!off) setBasemap(b.id);
                }}
              >
                {b.label}
              </button>
            );
          })}
        </div>
        {hasPoints && (
          <div className="view-mode" role="group" aria-label="View mode">
            <button className={!is3D ? "active" : ""} aria-pressed={!is3D} title="Flat 2D map" onClick={() => set3D(false)}>
              2D
            </button>
            <button
              className={is3D ? "active" : ""}
              aria-pressed={is3D}
              title="Show the trajectory in 3D, elevated by altitude"
              onClick={() => set3D(true)}
            >
              3D
            </button>
          </div>
        )}
      </div>
      {current.url && <div className="map-attribution">{current.attribution}</div>}
    </div>
  );
}
