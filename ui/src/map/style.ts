// What the map's styles compute, free of the renderer: colour ramps and the
// colour window, radii, named colours, compass names, wind arrow sizes,
// label texts, flux-plane normalisation and the tile address. The map view
// turns these into renderer expressions; the 3D overlay and the hover popup
// use the same numbers.
import { PALETTE, POINT_LABEL_MAX } from "../logic";
import type { Palette } from "../state/map";

export const NO_VALUE_COLOR = "#9aa0a6";

// Stops at fractions of the colour window.
export const RAMPS: Record<Palette, [number, string][]> = {
  rainbow: [
    [0, "#1d3aa9"],
    [0.25, "#11c2ff"],
    [0.5, "#3cd45f"],
    [0.75, "#f3c12c"],
    [1, "#d72020"],
  ],
  blackhot: [
    [0, "#ffffff"],
    [1, "#000000"],
  ],
};

// The named colour of wind arrows, boundaries and plumes at `idx` (modulo
// the 9 names), or at `fallback` without an index.
export function namedColor(idx: number | null | undefined, fallback: number): string {
  const i = typeof idx === "number" && Number.isFinite(idx) ? Math.trunc(idx) : fallback;
  const n = PALETTE.length;
  return PALETTE[((i % n) + n) % n].color;
}

export interface ColorWindow {
  min: number;
  max: number;
}

export interface MaybeRange {
  min: number | null;
  max: number | null;
}

// The window of the visible point layers' ranges: the smallest min and the
// largest max; 0 … 1000 when no layer gives finite numbers; min … min + 1
// when max ≤ min (all values equal).
export function colorWindow(ranges: (MaybeRange | null | undefined)[]): ColorWindow {
  let min = Infinity;
  let max = -Infinity;
  for (const r of ranges) {
    if (!r) continue;
    if (typeof r.min === "number" && Number.isFinite(r.min)) min = Math.min(min, r.min);
    if (typeof r.max === "number" && Number.isFinite(r.max)) max = Math.max(max, r.max);
  }
  if (!Number.isFinite(min) || !Number.isFinite(max)) return { min: 0, max: 1000 };
  if (max <= min) return { min, max: min + 1 };
  return { min, max };
}

function hexToRgb(hex: string): [number, number, number] {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// The ramp's colour of `value` in the window: its position clamped to
// 0 … 1, linear between the neighbouring stops, each channel rounded;
// the no-value grey when `value` is not a finite number.
export function rampColor(palette: Palette, win: ColorWindow, value: unknown): [number, number, number] {
  if (typeof value !== "number" || !Number.isFinite(value)) return hexToRgb(NO_VALUE_COLOR);
  const span = win.max > win.min ? win.max - win.min : 1;
  const t = Math.min(1, Math.max(0, (value - win.min) / span));
  return rampAt(palette, t);
}

// The ramp at fraction t (0 … 1).
export function rampAt(palette: Palette, t: number): [number, number, number] {
  const stops = RAMPS[palette];
  for (let i = 1; i < stops.length; i++) {
    const [t1, c1] = stops[i];
    if (t <= t1 || i === stops.length - 1) {
      const [t0, c0] = stops[i - 1];
      const f = t1 > t0 ? Math.min(1, Math.max(0, (t - t0) / (t1 - t0))) : 0;
      const a = hexToRgb(c0);
      const b = hexToRgb(c1);
      return [0, 1, 2].map((k) => Math.round(a[k] + (b[k] - a[k]) * f)) as [number, number, number];
    }
  }
  return hexToRgb(stops[0][1]);
}

// Renderer expression: the colour of a feature's "value" on the ramp placed
// over the window, grey without a numeric value.
export function rampColorExpr(palette: Palette, win: ColorWindow, prop = "value"): unknown[] {
  const span = win.max > win.min ? win.max - win.min : 1;
  const stops: unknown[] = [];
  for (const [t, c] of RAMPS[palette]) stops.push(win.min + t * span, c);
  return [
    "case",
    ["==", ["typeof", ["get", prop]], "number"],
    ["interpolate", ["linear"], ["get", prop], ...stops],
    NO_VALUE_COLOR,
  ];
}

// Levels of the draw order of a point layer's features (see sortKeyExpr).
export const SORT_LEVELS = 256;

// Renderer expression: the draw order of a feature, higher values above
// lower ones and features without a numeric value below all. The renderer
// draws one batch per distinct key, so a key per reading cost a draw call
// per circle (hundreds of thousands a frame for a dense survey). The key is
// the value's level among SORT_LEVELS over the colour window: features of
// one level differ in colour by about two units of one channel at most, and
// everything beyond the window has the colour of its end.
export function sortKeyExpr(win: ColorWindow, prop = "value"): unknown[] {
  const span = win.max > win.min ? win.max - win.min : 1;
  const t = ["max", 0, ["min", 1, ["/", ["-", ["get", prop], win.min], span]]];
  return [
    "case",
    ["==", ["typeof", ["get", prop]], "number"],
    ["min", SORT_LEVELS - 1, ["floor", ["*", t, SORT_LEVELS]]],
    -1,
  ];
}

// Pixels by zoom in "pixels" mode (linear between).
export const PIXEL_RADIUS_STOPS: [number, number][] = [
  [8, 1.5],
  [12, 2.5],
  [14, 3.5],
  [16, 5],
  [18, 7],
  [20, 10],
];

// Metres per pixel at zoom 0 on the equator, for 256-pixel tiles.
const METERS_PER_PX_Z0 = 156543.03;

export function metersToPixels(meters: number, zoom: number): number {
  return (meters * 2 ** zoom) / METERS_PER_PX_Z0;
}

export function radiusExpr(mode: string | null | undefined, meters: number | null | undefined): unknown[] {
  const stops: number[] = [];
  if (mode === "meters") {
    const m = typeof meters === "number" && Number.isFinite(meters) && meters > 0 ? meters : 1;
    for (let z = 0; z <= 22; z++) stops.push(z, metersToPixels(m, z));
  } else {
    for (const [z, px] of PIXEL_RADIUS_STOPS) stops.push(z, px);
  }
  return ["interpolate", ["linear"], ["zoom"], ...stops];
}

export const COMPASS = [
  "N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
  "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW",
];

// Sectors of 22.5° centred on the names: N below 11.25° and from 348.75°.
export function compassName(deg: number): string {
  const i = Math.round((((deg % 360) + 360) % 360) / 22.5) % 16;
  return COMPASS[i];
}

// The wind arrow image's scale: a 5 m/s arrow is its 25 px at zoom 14 and
// doubles every two zoom levels.
export function windArrowScale(speedMs: number, zoom: number): number {
  return (speedMs / 5) * Math.SQRT2 ** (zoom - 14);
}

export function windIconSizeExpr(): unknown[] {
  const stops: unknown[] = [];
  for (let z = 0; z <= 22; z++) {
    stops.push(z, ["*", ["/", ["to-number", ["get", "speed_ms"], 0], 5], Math.SQRT2 ** (z - 14)]);
  }
  return ["interpolate", ["linear"], ["zoom"], ...stops];
}

export const ARROW_SIZE = 25;
export const ARROW_PIXEL_RATIO = 4;
// The outline of a downward arrow in a 25 × 25 box.
export const ARROW_POINTS: [number, number][] = [
  [12.5, 22],
  [7.5, 14],
  [11, 14],
  [11, 3],
  [14, 3],
  [14, 14],
  [17.5, 14],
];

// Labels of a point layer are drawn only below POINT_LABEL_MAX rows.
export function sensorLabelsAllowed(rowCount: number): boolean {
  return rowCount < POINT_LABEL_MAX;
}

function isNum(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

export function sensorLabelText(lat: unknown, lon: unknown, value: unknown): string {
  const c = (v: unknown) => (isNum(v) ? v.toFixed(6) : "—");
  return `${c(lat)}\n${c(lon)}\n${isNum(value) ? value.toFixed(1) : "—"}`;
}

// Two lines; none for a sample without a numeric speed.
export function windLabelText(speed: unknown, dir: unknown): string | null {
  if (!isNum(speed)) return null;
  const d = isNum(dir) ? dir : 0;
  return `${speed.toFixed(1)} m/s\n${d.toFixed(0)}° (${compassName(d)})`;
}

export interface PlumeStats {
  flowRate?: unknown;
  flowRateMean?: unknown;
  flowRateMin?: unknown;
  flowRateMax?: unknown;
  flowRateSpreadPct?: unknown;
}

export function plumeLabelText(p: PlumeStats): string | null {
  if (!isNum(p.flowRate)) return null;
  let text = `${p.flowRate.toFixed(2)} kg/hr`;
  if (isNum(p.flowRateSpreadPct) && isNum(p.flowRateMin) && isNum(p.flowRateMax)) {
    text += `\nspread ${p.flowRateSpreadPct.toFixed(0)}% (${p.flowRateMin.toFixed(2)}–${p.flowRateMax.toFixed(2)})`;
  }
  return text;
}

// The hover text of a plume: the rate, then the mean and the spread when
// present, joined by " · ".
export function plumeHintLines(p: PlumeStats): string[] | null {
  if (!isNum(p.flowRate)) return null;
  const extra: string[] = [];
  if (isNum(p.flowRateMean)) extra.push(`mean ${p.flowRateMean.toFixed(2)}`);
  if (isNum(p.flowRateSpreadPct) && isNum(p.flowRateMin) && isNum(p.flowRateMax)) {
    extra.push(
      `spread ${p.flowRateSpreadPct.toFixed(0)}% (${p.flowRateMin.toFixed(2)}–${p.flowRateMax.toFixed(2)})`,
    );
  }
  const lines = [`${p.flowRate.toFixed(2)} kg/hr`];
  if (extra.length) lines.push(extra.join(" · "));
  return lines;
}

export function pointHintLines(value: unknown, count: unknown): string[] | null {
  if (!isNum(value)) return null;
  const lines = [value.toFixed(1)];
  if (isNum(count) && count > 1) lines.push(`max of ${count}`);
  return lines;
}

interface FluxFeature {
  properties?: Record<string, unknown> | null;
}

// Adds "norm" to each chord: its value within its plume's chords, 0 … 1;
// when all of a plume's values are equal, 1 for a positive value and 0
// otherwise. A chord without a numeric value gets 0.
export function normaliseFlux<F extends FluxFeature>(features: F[]): F[] {
  const spans = new Map<unknown, { min: number; max: number }>();
  for (const f of features) {
    const v = f.properties?.value;
    if (!isNum(v)) continue;
    const key = f.properties?.plumeIdx;
    const s = spans.get(key);
    if (s) {
      s.min = Math.min(s.min, v);
      s.max = Math.max(s.max, v);
    } else spans.set(key, { min: v, max: v });
  }
  return features.map((f) => {
    const v = f.properties?.value;
    const s = spans.get(f.properties?.plumeIdx);
    let norm = 0;
    if (isNum(v) && s) norm = s.max > s.min ? (v - s.min) / (s.max - s.min) : v > 0 ? 1 : 0;
    return { ...f, properties: { ...(f.properties ?? {}), norm } };
  });
}

// The address of a point layer's tiles; the key only makes a new address
// when the layer's data change (the backend ignores it).
export function tileUrl(base: string, layerId: number, attr: string, rev: number | null): string {
  const url = `${base}/${layerId}/${attr}/{z}/{x}/{y}.mvt`;
  return rev === null ? url : `${url}?k=${encodeURIComponent(`r${rev}`)}`;
}

export interface Bbox {
  minLat: number;
  maxLat: number;
  minLon: number;
  maxLon: number;
}

export type FitPlan =
  | { kind: "center"; center: [number, number]; zoom: number }
  | { kind: "bounds"; bounds: [[number, number], [number, number]]; padding: number; maxZoom: number };

// Whether lo..hi is one value as the project's spatial index gives it back:
// the index keeps 32-bit floats rounded outward, so a single point comes
// back a float step or two wide.
function sameStoredValue(lo: number, hi: number): boolean {
  const m = Math.max(Math.abs(lo), Math.abs(hi));
  const step = m === 0 ? 0 : 2 ** (Math.floor(Math.log2(m)) - 23);
  return hi - lo <= 2 * step;
}

// A single-point box centres at zoom 16; any other box is fitted with a
// 40 px margin, at most zoom 18. Null for a box without finite corners.
export function fitPlan(b: Bbox | null): FitPlan | null {
  if (!b || ![b.minLat, b.maxLat, b.minLon, b.maxLon].every(Number.isFinite)) return null;
  if (sameStoredValue(b.minLat, b.maxLat) && sameStoredValue(b.minLon, b.maxLon)) {
    return { kind: "center", center: [(b.minLon + b.maxLon) / 2, (b.minLat + b.maxLat) / 2], zoom: 16 };
  }
  return {
    kind: "bounds",
    bounds: [
      [b.minLon, b.minLat],
      [b.maxLon, b.maxLat],
    ],
    padding: 40,
    maxZoom: 18,
  };
}

// Which features of a point layer are drawn: all files (undefined), some
// (their "file_idx" plus the aggregated cells, which carry none), or none.
// "None" is an expression that is always false: the renderer reads a
// three-element comparison of plain values as the older filter form, which
// wants a property name first, and refuses it.
export function fileFilterExpr(selection: number[] | undefined): unknown[] | null {
  if (selection === undefined) return null;
  if (selection.length === 0) return ["==", ["literal", 1], 0];
  return [
    "any",
    ["!", ["has", "file_idx"]],
    ["in", ["to-number", ["get", "file_idx"]], ["literal", selection]],
  ];
}
