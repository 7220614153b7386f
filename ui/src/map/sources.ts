// Where the map's data comes from: the one place that decides the tile
// base (the "qv" scheme in the window, the test bridge's own origin in the
// browser tests), the page's glyph files, and the basemaps, whose tile
// addresses are settings of the page's build (empty: a plain background,
// so a default build asks nothing of the network).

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
      url: configured("osm", env.VITE_BASEMAP_OSM_URL),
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

export function basemapById(id: string | null | undefined): Basemap {
  const all = basemaps();
  return all.find((b) => b.id === id) ?? all[0];
}
