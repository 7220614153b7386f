// The hover popup's content: the sections that the features under the
// pointer give (point layer, wind, boundary, plume) and their rendering.
// Names come from outside the page's code and are set as text, never as
// HTML.
import type { MapGeoJSONFeature } from "maplibre-gl";
import type { LayerDto } from "../commands";
import { compassName, plumeHintLines, pointHintLines } from "./style";
import { binColor, drawRose, parseRose, roseLegend, ROSE_UNIT } from "./wind-rose";

export interface HintSection {
  kind: "point" | "wind" | "boundary" | "plume";
  header: string;
  lines: string[];
  rose?: ReturnType<typeof parseRose>;
}

function layerIdOf(mapLayerId: string): number | null {
  const m = /^layer-(\d+)-/.exec(mapLayerId);
  return m ? Number(m[1]) : null;
}

// The point drawn on top under the pointer: of the topmost point layer
// there, its feature with the highest value (a layer draws its features by
// levels of their values, so the first one listed may be a lower one of the
// top level).
function topPoint(under: MapGeoJSONFeature[]): MapGeoJSONFeature | undefined {
  const points = under.filter(
    (f) => f.layer.id.endsWith("-sensor") && pointHintLines(f.properties?.value, f.properties?.count),
  );
  let top = points[0];
  for (const f of points) {
    if (f.layer.id === top.layer.id && f.properties.value > top.properties.value) top = f;
  }
  return top;
}

// The sections for the features under the pointer; `wind` is the nearest
// wind feature within reach, or null.
export function hintSections(
  under: MapGeoJSONFeature[],
  wind: MapGeoJSONFeature | null,
  layers: LayerDto[],
): HintSection[] {
  const nameOf = (f: MapGeoJSONFeature) => {
    const id = layerIdOf(f.layer.id);
    return layers.find((l) => l.id === id)?.name ?? "";
  };
  const out: HintSection[] = [];
  const point = topPoint(under);
  if (point) {
    out.push({
      kind: "point",
      header: nameOf(point),
      lines: pointHintLines(point.properties.value, point.properties.count)!,
    });
  }
  if (wind) {
    const p = wind.properties ?? {};
    const speed = typeof p.speed_ms === "number" ? p.speed_ms : Number(p.speed_ms);
    const dir = typeof p.direction_deg === "number" ? p.direction_deg : Number(p.direction_deg);
    const lines: string[] = [];
    if (Number.isFinite(speed)) lines.push(`${speed.toFixed(1)} m/s`);
    if (Number.isFinite(dir)) lines.push(`${dir.toFixed(0)}° (${compassName(dir)})`);
    const rose = parseRose(p.rose);
    const section: HintSection = { kind: "wind", header: "Wind", lines };
    if (rose) {
      section.rose = rose;
      section.lines = [...lines, `rose · ${rose.total ?? 0} windows`];
    }
    out.push(section);
  }
  const boundary = under.find(
    (f) =>
      (f.layer.id.endsWith("-bound-fill") || f.layer.id.endsWith("-bound-line")) &&
      typeof f.properties?.name === "string" &&
      f.properties.name.trim() !== "",
  );
  if (boundary) out.push({ kind: "boundary", header: nameOf(boundary), lines: [boundary.properties.name] });
  const plume = under.find((f) => f.layer.id.endsWith("-plume-fill") && plumeHintLines(f.properties ?? {}));
  if (plume) out.push({ kind: "plume", header: nameOf(plume), lines: plumeHintLines(plume.properties)! });
  return out;
}

// The popup's content, every text set as text.
export function renderHint(sections: HintSection[], doc: Document = document): HTMLElement {
  const root = doc.createElement("div");
  root.className = "map-hint";
  for (const s of sections) {
    const sec = doc.createElement("section");
    sec.className = `hint-section hint-${s.kind}`;
    sec.dataset.kind = s.kind;
    const h = doc.createElement("div");
    h.className = "hint-header";
    h.textContent = s.header;
    sec.appendChild(h);
    const lines = s.rose ? s.lines.slice(0, -1) : s.lines;
    for (const line of lines) {
      const d = doc.createElement("div");
      d.className = "hint-line";
      d.textContent = line;
      sec.appendChild(d);
    }
    if (s.rose) {
      sec.appendChild(drawRose(s.rose, doc));
      const legend = doc.createElement("div");
      legend.className = "rose-legend";
      roseLegend(s.rose.speed_bin_edges).forEach((key, bin) => {
        const k = doc.createElement("span");
        k.className = "rose-key";
        const sw = doc.createElement("i");
        sw.style.background = binColor(bin);
        k.appendChild(sw);
        k.appendChild(doc.createTextNode(key));
        legend.appendChild(k);
      });
      const unit = doc.createElement("span");
      unit.className = "rose-unit";
      unit.textContent = ROSE_UNIT;
      legend.appendChild(unit);
      sec.appendChild(legend);
      const d = doc.createElement("div");
      d.className = "hint-line";
      d.textContent = s.lines[s.lines.length - 1];
      sec.appendChild(d);
    }
    root.appendChild(sec);
  }
  return root;
}
