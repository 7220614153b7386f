// What the shape editor makes of the backend's listings: the drawing
// tool's shape identifiers and the closed rings it edits, and the warnings
// for shapes it cannot show.
import type { BoundaryFeatureDto, PlumeFeatureDto, Position, Rings } from "./commands";

export type ShapeKind = "boundaries" | "plumes";

// A listed shape: its tool identifier, its closed rings (outer first) and
// its stored row.
export interface ListedShape {
  id: string;
  rings: Rings;
  idx: number;
  name: string | null;
}

export function shapeId(kind: ShapeKind, layerId: number, idx: number): string {
  return `${kind === "plumes" ? "plume" : "boundary"}-${layerId}-${idx}`;
}

// A ring whose last point differs from its first gets the first appended.
export function closeRing(ring: Position[]): Position[] {
  if (ring.length === 0) return ring;
  const first = ring[0];
  const last = ring[ring.length - 1];
  if (first[0] === last[0] && first[1] === last[1]) return ring;
  return [...ring, first];
}

// Every ring needs 3 points before closing; a feature without rings, or
// with one short ring, is left out with a warning.
export function boundaryShapes(layerId: number, list: BoundaryFeatureDto[]): ListedShape[] {
  const out: ListedShape[] = [];
  for (const f of list) {
    if (f.rings.length === 0 || f.rings.some((r) => r.length < 3)) {
      console.warn(`boundary ${f.idx} of layer ${layerId} has no usable ring; not editable`);
      continue;
    }
    out.push({ id: shapeId("boundaries", layerId, f.idx), rings: f.rings.map(closeRing), idx: f.idx, name: f.name });
  }
  return out;
}

export function plumeShapes(layerId: number, list: PlumeFeatureDto[]): ListedShape[] {
  const out: ListedShape[] = [];
  for (const p of list) {
    if (p.vertices.length < 3) {
      console.warn(`plume ${p.idx} of layer ${layerId} has fewer than 3 vertices; not editable`);
      continue;
    }
    out.push({ id: shapeId("plumes", layerId, p.idx), rings: [closeRing(p.vertices)], idx: p.idx, name: p.name });
  }
  return out;
}

// A random identifier of the UUID version-4 form for a newly drawn shape.
export function uuidV4(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const LISTED_RE = /^(plume|boundary)-\d+-\d+$/;

// The identifiers the drawing tool accepts: its own random ones and those
// of listed shapes.
export function isToolId(id: unknown): boolean {
  return typeof id === "string" && (UUID_RE.test(id) || LISTED_RE.test(id));
}
