// The wind rose of a wind sample as the hover popup draws it: the rose
// text the backend sends, the wedges (sector × speed bin) and the legend,
// and their drawing on a 132 × 132 canvas.

export interface Rose {
  sectors: number;
  speed_bin_edges: number[];
  counts: number[][];
  total?: number;
}

export const ROSE_SIZE = 132;
export const ROSE_CENTER = 66;
// Radius of the largest sector, px; guide circles at half and full.
export const ROSE_RADIUS = 46;
export const ROSE_LETTER_RADIUS = 53;
export const BIN_COLORS = ["#deebf7", "#9ecae1", "#4292c6", "#08519c", "#08306b"];

// The rose of a feature's "rose" text; null unless it parses to an object
// holding the arrays counts and speed_bin_edges.
export function parseRose(text: unknown): Rose | null {
  if (typeof text !== "string") return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (v === null || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (!Array.isArray(r.counts) || !Array.isArray(r.speed_bin_edges)) return null;
  const counts = (r.counts as unknown[]).map((row) =>
    Array.isArray(row) ? row.map((c) => (typeof c === "number" && Number.isFinite(c) ? c : 0)) : [],
  );
  const sectors = typeof r.sectors === "number" && r.sectors > 0 ? Math.trunc(r.sectors) : counts.length;
  return {
    sectors,
    speed_bin_edges: (r.speed_bin_edges as unknown[]).filter((e): e is number => typeof e === "number"),
    counts,
    total: typeof r.total === "number" ? r.total : undefined,
  };
}

export interface Wedge {
  sector: number;
  bin: number;
  // Compass degrees, 0 = north, clockwise.
  fromDeg: number;
  toDeg: number;
  // px from the centre
  inner: number;
  outer: number;
  color: string;
}

export function binColor(bin: number): string {
  return BIN_COLORS[Math.min(bin, BIN_COLORS.length - 1)];
}

// One wedge per non-empty (sector, bin); sector i is centred on
// i × 360 / sectors and the bins stack outward, each as deep as its count
// over the largest sector total times the radius.
export function roseWedges(rose: Rose): Wedge[] {
  const n = rose.sectors > 0 ? rose.sectors : rose.counts.length;
  if (n <= 0) return [];
  const width = 360 / n;
  let largest = 0;
  for (const row of rose.counts) largest = Math.max(largest, row.reduce((a, b) => a + b, 0));
  if (largest <= 0) return [];
  const out: Wedge[] = [];
  for (let i = 0; i < Math.min(n, rose.counts.length); i++) {
    let r = 0;
    rose.counts[i].forEach((count, bin) => {
      if (count <= 0) return;
      const depth = (count / largest) * ROSE_RADIUS;
      out.push({
        sector: i,
        bin,
        fromDeg: i * width - width / 2,
        toDeg: i * width + width / 2,
        inner: r,
        outer: r + depth,
        color: binColor(bin),
      });
      r += depth;
    });
  }
  return out;
}

function edgeText(v: number): string {
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
}

// One key per bin: 0 to the first edge, each edge to the next, the last
// edge with a plus.
export function roseLegend(edges: number[]): string[] {
  const keys: string[] = [];
  let from = 0;
  for (const e of edges) {
    keys.push(`${edgeText(from)}–${edgeText(e)}`);
    from = e;
  }
  keys.push(`${edgeText(from)}+`);
  return keys;
}

export const ROSE_UNIT = "m/s";

// Draws the rose on a fresh canvas of 132 × 132 css pixels.
export function drawRose(rose: Rose, doc: Document = document): HTMLCanvasElement {
  const canvas = doc.createElement("canvas");
  const ratio = typeof window !== "undefined" ? window.devicePixelRatio || 1 : 1;
  canvas.width = ROSE_SIZE * ratio;
  canvas.height = ROSE_SIZE * ratio;
  canvas.style.width = `${ROSE_SIZE}px`;
  canvas.style.height = `${ROSE_SIZE}px`;
  canvas.className = "wind-rose";
  const ctx = canvas.getContext("2d");
  if (!ctx) return canvas;
  ctx.scale(ratio, ratio);
  // Compass degrees to canvas radians (0 = north = up, clockwise).
  const rad = (deg: number) => ((deg - 90) * Math.PI) / 180;
  for (const w of roseWedges(rose)) {
    ctx.beginPath();
    ctx.arc(ROSE_CENTER, ROSE_CENTER, w.outer, rad(w.fromDeg), rad(w.toDeg));
    ctx.arc(ROSE_CENTER, ROSE_CENTER, w.inner, rad(w.toDeg), rad(w.fromDeg), true);
    ctx.closePath();
    ctx.fillStyle = w.color;
    ctx.fill();
    ctx.strokeStyle = "rgba(0,0,0,0.25)";
    ctx.lineWidth = 0.5;
    ctx.stroke();
  }
  ctx.strokeStyle = "rgba(0,0,0,0.35)";
  ctx.lineWidth = 1;
  for (const r of [ROSE_RADIUS / 2, ROSE_RADIUS]) {
    ctx.beginPath();
    ctx.arc(ROSE_CENTER, ROSE_CENTER, r, 0, 2 * Math.PI);
    ctx.stroke();
  }
  ctx.fillStyle = "#111827";
  ctx.font = "bold 10px sans-serif";
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  const letters: [string, number][] = [
    ["N", 0],
    ["E", 90],
    ["S", 180],
    ["W", 270],
  ];
  for (const [l, deg] of letters) {
    ctx.fillText(
      l,
      ROSE_CENTER + ROSE_LETTER_RADIUS * Math.cos(rad(deg)),
      ROSE_CENTER + ROSE_LETTER_RADIUS * Math.sin(rad(deg)),
    );
  }
  return canvas;
}
