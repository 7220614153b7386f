// The two ingest dialogs and their logic: "Add wind files" (the options of a
// wind ingest) and "Manual column mapping" (a file that no template fits).
// Each dialog's run answers null on success or the message to show in it.
import {
  cmd,
  type LayerDto,
  type LayerKind,
  type ManualIngestArgs,
  type ManualMapping,
  type WindIngestOptions,
} from "../commands";
import { reportFailure } from "../ipc";
import { Store } from "../store";
import { showReplyWarnings } from "./errors";
import { bumpRevision, refreshFiles, refreshLayers } from "./layers";
import { confirmProjectUnchanged } from "./project-guard";

export interface WindDialogRequest {
  // The wind layer the files go to; null for a new layer named
  // newLayerName, which the first Run that gets as far as the ingest makes.
  layerId: number | null;
  newLayerName?: string;
  paths: string[];
}

export interface ManualWizardRequest {
  layerId: number;
  kind: LayerKind;
  path: string;
  headers: string[];
  suggestedRegex: string;
}

export const ingestDialogStore = new Store<{
  wind: WindDialogRequest | null;
  manual: ManualWizardRequest | null;
}>({ wind: null, manual: null });

export function openWindDialog(req: WindDialogRequest): void {
  ingestDialogStore.set({ wind: req });
}

export function closeWindDialog(): void {
  ingestDialogStore.set({ wind: null });
}

export function openManualWizard(req: ManualWizardRequest): void {
  ingestDialogStore.set({ manual: req });
}

export function closeManualWizard(): void {
  ingestDialogStore.set({ manual: null });
}

// After a layer's rows changed: the map reloads it, the panel its counts
// and its file list.
async function reloadLayer(layerId: number): Promise<void> {
  bumpRevision(layerId);
  await refreshLayers();
  await refreshFiles(layerId);
}

// --- "Add wind files" -------------------------------------------------------------

export interface WindChoices {
  clip: boolean;
  moveTo: boolean;
  average: boolean;
  sensorLayerId: number | null;
}

export function sensorLayers(layers: readonly LayerDto[]): LayerDto[] {
  return layers.filter((l) => l.kind === "sensor");
}

// Clipping starts on, with that layer chosen, exactly when there is one
// sensor layer to clip to.
export function initialWindChoices(layers: readonly LayerDto[]): WindChoices {
  const sensors = sensorLayers(layers);
  const only = sensors.length === 1 ? sensors[0].id : null;
  return { clip: only !== null, moveTo: false, average: false, sensorLayerId: only };
}

export function windRunEnabled(c: WindChoices, busy: boolean): boolean {
  if (busy) return false;
  return (!c.clip && !c.moveTo) || c.sensorLayerId !== null;
}

class DialogMessage {
  constructor(readonly message: string) {}
}

// The options sent with the files: the clip window and the move-to point
// are read from the chosen sensor layer.
export async function buildWindOptions(c: WindChoices): Promise<WindIngestOptions> {
  const options: WindIngestOptions = {
    averageSingle: c.average,
    moveToLat: null,
    moveToLon: null,
    clipTsMinMs: null,
    clipTsMaxMs: null,
  };
  if (c.sensorLayerId === null) return options;
  if (c.clip) {
    const range = await cmd.sensorTsRange(c.sensorLayerId);
    if (!range) {
      throw new DialogMessage(
        "Selected sensor layer has no timestamped rows; cannot clip to its flight window.",
      );
    }
    options.clipTsMinMs = range.minTsMs;
    options.clipTsMaxMs = range.maxTsMs;
  }
  if (c.moveTo) {
    const box = await cmd.layerBbox(c.sensorLayerId);
    if (!box) {
      throw new DialogMessage(
        "Selected sensor layer has no spatial data; cannot relocate wind arrows to its center.",
      );
    }
    options.moveToLat = (box.minLat + box.maxLat) / 2;
    options.moveToLon = (box.minLon + box.maxLon) / 2;
  }
  return options;
}

// The wind template is chosen from the first file alone; every file goes
// through it.
async function windTemplateFor(path: string): Promise<string> {
  const matches = await cmd.ingestMatch(path);
  if (matches.length === 0) throw new DialogMessage("No template matched the first picked file.");
  const wind = matches.find((m) => m.layerKind === "wind");
  if (!wind) {
    throw new DialogMessage(
      "First picked file matched no WIND template; cannot ingest into a wind layer.",
    );
  }
  return wind.name;
}

export async function runWindIngest(req: WindDialogRequest, c: WindChoices): Promise<string | null> {
  // Another project open now: nothing is sent, and the notice says why.
  if (!(await confirmProjectUnchanged())) return null;
  let options: WindIngestOptions;
  let template: string;
  try {
    options = await buildWindOptions(c);
    template = await windTemplateFor(req.paths[0]);
  } catch (e) {
    if (e instanceof DialogMessage) return e.message;
    return reportFailure(e).message;
  }
  let layerId = req.layerId;
  if (layerId === null) {
    try {
      layerId = (await cmd.layerCreate(req.newLayerName ?? "", "wind")).id;
    } catch (e) {
      return reportFailure(e).message;
    }
    // A Run again after a failure adds to this layer rather than making
    // another of the same name.
    req.layerId = layerId;
    await refreshLayers();
  }
  try {
    showReplyWarnings(await cmd.ingestCsvWind(layerId, req.paths, template, options));
  } catch (e) {
    // Files before the failing one stay committed: show them.
    if (req.paths.length > 1) await reloadLayer(layerId);
    const err = reportFailure(e);
    // The user's own cancel closes the dialog without a message.
    return err.kind === "Cancelled" ? null : err.message;
  }
  await reloadLayer(layerId);
  return null;
}

// --- "Manual column mapping" ------------------------------------------------------

export type SlotKey =
  | "latitude"
  | "longitude"
  | "date"
  | "time"
  | "primaryValue"
  | "windSpeed"
  | "windDirection"
  | "windHeight";

export interface Slot {
  key: SlotKey;
  label: string;
  // Whether the list offers "— none —".
  optional: boolean;
  // Tried in order: the first header that contains one (case-insensitive)
  // is preselected.
  keywords: readonly string[];
}

const COMMON_SLOTS: readonly Slot[] = [
  { key: "latitude", label: "Latitude *", optional: false, keywords: ["latitude", "lat"] },
  { key: "longitude", label: "Longitude *", optional: false, keywords: ["longitude", "lon", "lng"] },
  { key: "date", label: "Date", optional: true, keywords: ["date", "timestamp", "utc"] },
  { key: "time", label: "Time", optional: true, keywords: ["time"] },
];

const SENSOR_SLOTS: readonly Slot[] = [
  {
    key: "primaryValue",
    label: "Primary value (methane)",
    optional: true,
    keywords: ["methane", "ch4", "value"],
  },
];

const WIND_SLOTS: readonly Slot[] = [
  { key: "windSpeed", label: "Wind speed *", optional: false, keywords: ["wind_speed", "speed"] },
  {
    key: "windDirection",
    label: "Wind direction *",
    optional: false,
    keywords: ["wind_direction", "direction"],
  },
  { key: "windHeight", label: "Height", optional: true, keywords: ["height"] },
];

export function slotsFor(kind: LayerKind): Slot[] {
  return [...COMMON_SLOTS, ...(kind === "sensor" ? SENSOR_SLOTS : WIND_SLOTS)];
}

export function preselect(headers: readonly string[], keywords: readonly string[]): string | null {
  for (const k of keywords) {
    const hit = headers.find((h) => h.toLowerCase().includes(k));
    if (hit !== undefined) return hit;
  }
  return null;
}

export const DEFAULT_DATE_FORMAT = "yyyy-MM-dd";
export const DEFAULT_TIME_FORMAT = "HH:mm:ss";

export interface WizardState {
  columns: Partial<Record<SlotKey, string | null>>;
  dateFormat: string;
  timeFormat: string;
  templateName: string;
  matchRegex: string;
}

export function initialWizard(req: ManualWizardRequest): WizardState {
  const columns: WizardState["columns"] = {};
  for (const s of slotsFor(req.kind)) columns[s.key] = preselect(req.headers, s.keywords);
  return {
    columns,
    dateFormat: DEFAULT_DATE_FORMAT,
    timeFormat: DEFAULT_TIME_FORMAT,
    templateName: "",
    matchRegex: req.suggestedRegex,
  };
}

export function wizardCanIngest(kind: LayerKind, w: WizardState): boolean {
  const has = (k: SlotKey) => !!w.columns[k];
  if (!has("latitude") || !has("longitude")) return false;
  return kind === "sensor" || (has("windSpeed") && has("windDirection"));
}

export function buildManualArgs(req: ManualWizardRequest, w: WizardState): ManualIngestArgs {
  const col = (k: SlotKey) => w.columns[k] || null;
  const sensor = req.kind === "sensor";
  const date = col("date");
  const time = col("time");
  const mapping: ManualMapping = {
    layerKind: req.kind as ManualMapping["layerKind"],
    latitude: col("latitude") ?? "",
    longitude: col("longitude") ?? "",
    date: date ? { header: date, format: w.dateFormat || DEFAULT_DATE_FORMAT } : null,
    time: time ? { header: time, format: w.timeFormat || DEFAULT_TIME_FORMAT } : null,
    altitude: null,
    pitch: null,
    roll: null,
    heading: null,
    groundSpeed: null,
    windSpeed: sensor ? null : col("windSpeed"),
    windDirection: sensor ? null : col("windDirection"),
    windHeight: sensor ? null : col("windHeight"),
    primaryValue: sensor ? col("primaryValue") : null,
  };
  const name = w.templateName.trim();
  return {
    layerId: req.layerId,
    path: req.path,
    mapping,
    matchRegex: w.matchRegex,
    saveAsTemplate: name ? name : null,
  };
}

export async function runManualIngest(req: ManualWizardRequest, w: WizardState): Promise<string | null> {
  if (!(await confirmProjectUnchanged())) return null;
  try {
    showReplyWarnings(await cmd.ingestCsvManual(buildManualArgs(req, w)));
  } catch (e) {
    const err = reportFailure(e);
    return err.kind === "Cancelled" ? null : err.message;
  }
  await reloadLayer(req.layerId);
  return null;
}
