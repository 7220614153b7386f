// Pure rules of the workspace: default layer names, the layer groups, the
// workflow bar's entries and their enabling, the file selection of point
// layers, and the texts the layers panel derives from layer records.
import type { LayerDto, LayerKind, RecentItem } from "./commands";

export const KIND_UPPER: Record<LayerKind, string> = {
  sensor: "SENSOR",
  wind: "WIND",
  boundaries: "BOUNDARIES",
  plumes: "PLUMES",
  leaks: "LEAKS",
};

const DEFAULT_BASE: Record<LayerKind, string> = {
  sensor: "Sensor",
  wind: "Wind",
  boundaries: "Boundary",
  plumes: "Plume",
  leaks: "Leaks",
};

// "{Base} {n}" with the smallest n from 1 that no layer of the kind has.
export function defaultLayerName(kind: LayerKind, layers: readonly LayerDto[]): string {
  const taken = new Set(layers.filter((l) => l.kind === kind).map((l) => l.name));
  for (let n = 1; ; n++) {
    const name = `${DEFAULT_BASE[kind]} ${n}`;
    if (!taken.has(name)) return name;
  }
}

// The panel's groups, in their fixed order.
export const GROUP_ORDER: readonly LayerKind[] = ["sensor", "boundaries", "wind", "leaks", "plumes"];

export interface LayerGroup {
  kind: LayerKind;
  title: string;
  layers: LayerDto[];
}

export function groupLayers(layers: readonly LayerDto[]): LayerGroup[] {
  return GROUP_ORDER.map((kind) => ({
    kind,
    title: KIND_UPPER[kind],
    layers: layers.filter((l) => l.kind === kind),
  }));
}

export const isPointKind = (k: LayerKind): boolean => k === "sensor" || k === "leaks";

// --- Workflow bar -------------------------------------------------------------

export type WorkflowAction =
  | { type: "menu"; menu: "project" | "settings" }
  | { type: "create"; kind: LayerKind }
  | { type: "feature"; feature: string };

export interface WorkflowEntry {
  label: string;
  id: string | null;
  plus?: boolean;
  needs: readonly LayerKind[];
  tooltip: string;
  action: WorkflowAction;
  dividerAfter?: boolean;
}

export const NEED_TEXT: Partial<Record<LayerKind, string>> = {
  sensor: "Needs a SENSOR layer",
  wind: "Needs a WIND layer",
  plumes: "Needs a PLUMES layer (with a polygon drawn)",
};

export const WORKFLOW: readonly WorkflowEntry[] = [
  {
    label: "Project",
    id: null,
    needs: [],
    tooltip: "New / open / close project",
    action: { type: "menu", menu: "project" },
    dividerAfter: true,
  },
  {
    label: "Sensor",
    id: "workflow-new-sensor",
    plus: true,
    needs: [],
    tooltip:
      "Add a SENSOR layer — drone CH4 readings from a CSV file (latitude/longitude, time, drone attitude, and gas column density). Known sensor formats are auto-detected.",
    action: { type: "create", kind: "sensor" },
  },
  {
    label: "Boundaries",
    id: "workflow-new-boundaries",
    plus: true,
    needs: [],
    tooltip:
      "Add an optional BOUNDARIES layer — site outlines from a KML or KMZ file (polygons only; lines and points are ignored).",
    action: { type: "create", kind: "boundaries" },
  },
  {
    label: "QC",
    id: "workflow-qc",
    needs: ["sensor"],
    tooltip:
      "Quality-check the survey: flags flights that begin inside the already-scanned footprint (a sign of sensor warm-up or re-scanning the same ground).",
    action: { type: "feature", feature: "qc" },
    dividerAfter: true,
  },
  {
    label: "Lateral",
    id: "workflow-lateral",
    needs: ["sensor"],
    tooltip:
      "Lateral correction: re-projects each reading to where the downward laser actually hit the ground, using the drone's pitch, roll, heading, and altitude.",
    action: { type: "feature", feature: "lateral" },
  },
  {
    label: "Est. wind",
    id: "workflow-wind",
    needs: ["sensor"],
    tooltip: "Estimate wind speed and direction from the drone's attitude and GPS track — no anemometer needed.",
    action: { type: "feature", feature: "wind" },
  },
  {
    label: "Wind",
    id: "workflow-new-wind",
    plus: true,
    needs: [],
    tooltip:
      "Add a WIND layer — wind speed and direction from a CSV file (e.g. a weather station or anemometer log).",
    action: { type: "create", kind: "wind" },
  },
  {
    label: "Lines",
    id: "workflow-survey-lines",
    needs: ["sensor"],
    tooltip: "Detect lawnmower scan patterns in the flight track and label the parallel survey lines.",
    action: { type: "feature", feature: "trackSegmentation" },
  },
  {
    label: "Leaks",
    id: "workflow-leaks",
    needs: ["sensor"],
    tooltip:
      "Leak detection: clusters high-CH4 readings and places each leak at the cluster's weighted center of mass. Wind data (optional) narrows results to a downwind cone.",
    action: { type: "feature", feature: "leak" },
  },
  {
    label: "Plume",
    id: "workflow-new-plume",
    plus: true,
    needs: [],
    tooltip: "Add a PLUMES layer — draw a plume polygon directly on the map (no file to import).",
    action: { type: "create", kind: "plumes" },
  },
  {
    label: "Flow rate",
    id: "workflow-plume-q",
    needs: ["sensor", "wind", "plumes"],
    tooltip:
      "Estimate the emission rate (kg/hr): integrates CH4 across wind-perpendicular flux planes inside your plume polygon. Needs SENSOR + WIND + a plume polygon.",
    action: { type: "feature", feature: "plume" },
    dividerAfter: true,
  },
  {
    label: "Settings",
    id: null,
    needs: [],
    tooltip: "Application settings and developer tools",
    action: { type: "menu", menu: "settings" },
  },
  {
    label: "Ask support",
    id: "request-support",
    needs: [],
    tooltip: "Package diagnostics into a ZIP you can send to support",
    action: { type: "feature", feature: "support" },
  },
];

// The first unmet need's text, or null when the entry is enabled.
export function unmetNeed(entry: WorkflowEntry, layers: readonly LayerDto[]): string | null {
  for (const need of entry.needs) {
    if (!layers.some((l) => l.kind === need)) return NEED_TEXT[need] ?? null;
  }
  return null;
}

// --- Landing screen and recent projects ------------------------------------------

// The last component of a path, trailing separators removed.
export function projectName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const i = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return i >= 0 ? trimmed.slice(i + 1) : trimmed;
}

export function landingRecent(recent: readonly RecentItem[]): RecentItem[] {
  return recent.slice(0, 5);
}

// --- Layers panel ---------------------------------------------------------------

export const SENSOR_TYPE_LABEL: Record<string, string> = {
  tdlas: "Column measurement (TDLAS)",
  sniffer: "Point source (Sniffer)",
};

export function pointLayerTooltip(l: LayerDto): string | undefined {
  const parts = [l.sensorModel, l.sensorType ? SENSOR_TYPE_LABEL[l.sensorType] : null].filter(
    (p): p is string => !!p,
  );
  return parts.length ? parts.join(" — ") : undefined;
}

export function fileTooltip(sourcePath: string): string {
  const m = /^<algorithm:(.*)>$/.exec(sourcePath);
  return m ? `Generated by ${m[1].replace(/_/g, " ")}` : sourcePath;
}

export function formatRangeValue(v: number | null): string {
  if (v === null || !Number.isFinite(v)) return "—";
  const a = Math.abs(v);
  return v.toFixed(a >= 100 ? 0 : a >= 10 ? 1 : 2);
}

export function formatRange(r: { min: number | null; max: number | null } | null): string {
  if (r === null) return "no values";
  return `${formatRangeValue(r.min)} – ${formatRangeValue(r.max)}`;
}

export const POINT_LABEL_MAX = 100;

export const PALETTE: readonly { label: string; color: string }[] = [
  { label: "Black", color: "#111111" },
  { label: "Blue", color: "#1d4ed8" },
  { label: "Red", color: "#dc2626" },
  { label: "Green", color: "#15803d" },
  { label: "Orange", color: "#ea580c" },
  { label: "Purple", color: "#7c3aed" },
  { label: "Cyan", color: "#0891b2" },
  { label: "Pink", color: "#db2777" },
  { label: "Yellow", color: "#ca8a04" },
];

export const STROKE_CHOICES: readonly { label: string; color: string | null }[] = [
  { label: "No stroke", color: null },
  { label: "Black stroke", color: "#000000" },
  { label: "White stroke", color: "#ffffff" },
  { label: "Red stroke", color: "#d72020" },
  { label: "Yellow stroke", color: "#ffeb3b" },
];

export type CheckState = "checked" | "mixed" | "clear";

// A point layer's check box: from its file selection once the files are
// loaded and a selection exists, else from its visible flag.
export function layerCheckState(
  layer: LayerDto,
  files: readonly { fileIdx: number }[] | undefined,
  selection: readonly number[] | undefined,
): CheckState {
  if (isPointKind(layer.kind) && files && selection) {
    const selected = files.filter((f) => selection.includes(f.fileIdx)).length;
    if (selected === files.length && files.length > 0) return "checked";
    if (selected === 0) return "clear";
    return "mixed";
  }
  return layer.visible ? "checked" : "clear";
}

// The selection after a click on file `clicked`; with shift, the range from
// `anchor` takes the state opposite to the clicked file's.
export function toggleFileSelection(
  files: readonly { fileIdx: number }[],
  selection: readonly number[] | undefined,
  clicked: number,
  anchor: number | null,
  shift: boolean,
): number[] {
  const all = files.map((f) => f.fileIdx);
  const sel = new Set(selection ?? all);
  const wasSelected = sel.has(clicked);
  if (shift && anchor !== null && all.includes(anchor)) {
    const a = all.indexOf(anchor);
    const b = all.indexOf(clicked);
    const [lo, hi] = a <= b ? [a, b] : [b, a];
    for (const idx of all.slice(lo, hi + 1)) {
      if (wasSelected) sel.delete(idx);
      else sel.add(idx);
    }
  } else if (wasSelected) {
    sel.delete(clicked);
  } else {
    sel.add(clicked);
  }
  return all.filter((i) => sel.has(i));
}

// The visible flag that a point layer's file selection implies.
export function visibleFromSelection(
  files: readonly { fileIdx: number }[],
  selection: readonly number[] | undefined,
): boolean {
  if (selection === undefined) return files.length > 0;
  return selection.length > 0;
}

// Drops selected indexes whose file no longer exists.
export function pruneSelection(
  files: readonly { fileIdx: number }[],
  selection: readonly number[] | undefined,
): number[] | undefined {
  if (selection === undefined) return undefined;
  const have = new Set(files.map((f) => f.fileIdx));
  return selection.filter((i) => have.has(i));
}

export const plural = (n: number, one: string, many: string): string => (n === 1 ? one : many);
