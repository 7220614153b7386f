// Points of a decoded vector tile placed for the 3D view: tile-local
// positions to longitude and latitude, lifted by "alt" above a baseline.

export interface TileFeature {
  geometry: { type: string; coordinates: number[] };
  properties: Record<string, unknown>;
}

export interface Dot {
  position: [number, number, number];
  properties: Record<string, unknown>;
}

// Tile-local (0 … 1 across tile z/x/y, y down) to longitude and latitude.
export function tileLocalToLngLat(x: number, y: number, z: number, tx: number, ty: number): [number, number] {
  const n = 2 ** z;
  const lon = ((tx + x) / n) * 360 - 180;
  const merc = Math.PI * (1 - (2 * (ty + y)) / n);
  const lat = (Math.atan(Math.sinh(merc)) * 180) / Math.PI;
  return [lon, lat];
}

// The dots of one decoded tile, lifted above `baseline` (metres).
export function tileDots(
  features: TileFeature[],
  index: { x: number; y: number; z: number },
  baseline: number,
): Dot[] {
  const out: Dot[] = [];
  for (const f of features) {
    if (f.geometry?.type !== "Point") continue;
    const [x, y] = f.geometry.coordinates;
    const [lon, lat] = tileLocalToLngLat(x, y, index.z, index.x, index.y);
    const alt = f.properties?.alt;
    const h = typeof alt === "number" && Number.isFinite(alt) ? alt - baseline : 0;
    out.push({ position: [lon, lat, h], properties: f.properties ?? {} });
  }
  return out;
}
