// While the map is dragged (and glides on after it), or zoomed by a run of
// wheel notches, the picture already drawn is moved and scaled on screen (a
// transform of the canvas) instead of being drawn again: with software
// drawing a frame of a dense layer takes a good part of a second, and every
// pointer move or notch asked for one, so the picture trailed the hand by
// seconds. The camera moves as before and the tiles of the new view are
// asked for at once; the map is drawn for real when the gesture ends. Only
// in the flat 2D view, where a move is a shift and a zoom a scale.
import type { LngLat, Map as MlMap } from "maplibre-gl";

// The wheel's run of notches ends this long after its last notch.
export const WHEEL_SETTLE_MS = 150;

interface Camera {
  center: LngLat;
  zoom: number;
}

interface Painter {
  render: (...args: unknown[]) => unknown;
}

export interface GesturePreview {
  // A wheel notch is about to be applied.
  wheel(): void;
  // Whether the picture on screen is a moved copy of an earlier frame.
  previewing(): boolean;
  stop(): void;
}

// The canvas's transform that puts a frame drawn with camera `shown` where
// it belongs for the camera now; "" when it is where it was drawn.
export function previewTransform(map: MlMap, shown: Camera, width: number, height: number): string {
  const k = 2 ** (map.getZoom() - shown.zoom);
  const at = map.project(shown.center);
  const tx = at.x - (k * width) / 2;
  const ty = at.y - (k * height) / 2;
  if (Math.abs(k - 1) < 1e-9 && Math.abs(tx) < 0.01 && Math.abs(ty) < 0.01) return "";
  return `translate(${tx}px, ${ty}px) scale(${k})`;
}

// `late`: how many frames the screen shows behind the last one drawn (1 in
// the window's web view, which shows a WebGL frame once the next one is
// drawn). Reaches into the renderer's painter, which it does not document;
// without one, nothing is previewed.
export function previewGestures(map: MlMap, late: number): GesturePreview {
  const painter = (map as unknown as { painter?: Painter }).painter;
  if (!painter || typeof painter.render !== "function") {
    return { wheel() {}, previewing: () => false, stop() {} };
  }
  const canvas = map.getCanvas();
  const own = Object.prototype.hasOwnProperty.call(painter, "render");
  const render = painter.render;
  // The cameras of the last frames drawn, the newest last.
  const drawn: Camera[] = [];
  let gliding = false;
  let wheelTimer: ReturnType<typeof setTimeout> | undefined;
  const flat = () => map.getPitch() === 0 && map.getBearing() === 0;
  const active = () => (gliding || wheelTimer !== undefined) && flat() && drawn.length > 0;

  painter.render = function (this: Painter, ...args: unknown[]) {
    if (active()) return;
    const out = render.apply(this, args);
    drawn.push({ center: map.getCenter(), zoom: map.getZoom() });
    if (drawn.length > late + 1) drawn.shift();
    return out;
  };
  const place = () => {
    const shown = drawn[Math.max(0, drawn.length - 1 - late)];
    const t = shown && flat() ? previewTransform(map, shown, canvas.clientWidth, canvas.clientHeight) : "";
    if (canvas.style.transform === t) return;
    canvas.style.transformOrigin = "0 0";
    canvas.style.transform = t;
  };
  const onDragStart = () => {
    gliding = true;
  };
  // After the glide that may follow the drag.
  const onMoveEnd = () => {
    if (!gliding) return;
    gliding = false;
    map.triggerRepaint();
  };
  map.on("render", place);
  map.on("dragstart", onDragStart);
  map.on("moveend", onMoveEnd);
  return {
    wheel() {
      clearTimeout(wheelTimer);
      wheelTimer = setTimeout(() => {
        wheelTimer = undefined;
        map.triggerRepaint();
      }, WHEEL_SETTLE_MS);
    },
    previewing: active,
    stop() {
      clearTimeout(wheelTimer);
      map.off("render", place);
      map.off("dragstart", onDragStart);
      map.off("moveend", onMoveEnd);
      if (own) painter.render = render;
      else delete (painter as { render?: unknown }).render;
      canvas.style.transform = "";
    },
  };
}
