// Where the map's data comes from: the one place that decides the tile
// base (the "qv" scheme in the window, the test bridge's own origin in the
// browser tests), the page's glyph files, and the basemaps, whose tile
// addresses are settings of the page's build: OpenStreetMap's standard
// tiles unless the build says otherwise (empty: a plain background), and
// satellite imagery only where the build has a provider's address with
// its key.

// Set only by the browser tests, before the page loads, to point the
// basemaps at a local stub; honoured only when the page is served by the
// loopback test bridge.
declare global {
  interface Window {
    __QV_BASEMAP_URLS__?: Record<string, string>;
  }
}

function servedByBridge(): boolean {
  if (typeof window === "undefined" || window.__QV__) return false;
  const { protocol, hostname } = window.location;
  return protocol === "http:" && (hostname === "127.0.0.1" || hostname === "localhost");
}

export function tileBase(): string {
  if (servedByBridge()) return `${window.location.origin}/tile`;
  return "qv://tile";
}

// The renderer wants an absolute address; the window's origin is that of
// a custom scheme, so it is built from protocol and host.
export function glyphsUrl(): string {
  if (typeof window === "undefined") return "/glyphs/{fontstack}/{range}.pbf";
  const { protocol, host } = window.location;
  return `${protocol}//${host}/glyphs/{fontstack}/{range}.pbf`;
}

export interface Basemap {
  id: "osm" | "gmaps";
  label: string;
  // Raster tile template ({z}/{x}/{y}), empty for none.
  url: string;
  attribution: string;
  maxzoom: number;
}

// OpenStreetMap's standard raster tiles: the "osm" address when the build
// gives none.
export const OSM_STANDARD_TILES = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";

// The tooltip of the satellite button in a build without its address.
export const SATELLITE_NOT_CONFIGURED = "Satellite imagery is not configured in this build";

// Whether the basemap can be chosen: satellite imagery needs its address.
export function offered(b: Basemap): boolean {
  return b.id === "osm" || b.url !== "";
}

const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};

function configured(id: string, fromBuild: string | undefined): string {
  const override = servedByBridge() ? window.__QV_BASEMAP_URLS__?.[id] : undefined;
  return (override ?? fromBuild ?? "").trim();
}

export function basemaps(): Basemap[] {
  return [
    {
      id: "osm",
      label: "Topo",
      url: configured("osm", env.VITE_BASEMAP_OSM_URL ?? OSM_STANDARD_TILES),
      attribution: "© OpenStreetMap contributors",
      maxzoom: 19,
    },
    {
      id: "gmaps",
      label: "Satellite",
      url: configured("gmaps", env.VITE_BASEMAP_GMAPS_URL),
      attribution: "Imagery © Google",
      maxzoom: 20,
    },
  ];
}

// The basemap shown for a saved choice: "osm" for an unknown one, or for
// satellite imagery that this build does not offer.
export function basemapById(id: string | null | undefined): Basemap {
  const all = basemaps();
  return all.find((b) => b.id === id && offered(b)) ?? all[0];
}
