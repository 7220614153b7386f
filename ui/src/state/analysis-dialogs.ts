// The analysis dialogs' logic: their opening state from the remembered
// values of the last run, the overrides built from what was typed, the
// runs with their usage records and progress entries, and the lateral
// correction's result line. A run answers null on success or the message
// the dialog shows.
import { cmd, type LateralCorrectionResult, type LayerDto, type LayerKind, type Overrides } from "../commands";
import { reportFailure, trackEvent } from "../ipc";
import { saveDialogMemory } from "./analyses";
import { formatCount, tracker, type JobEntry } from "./jobs";
import { bumpRevision, refreshLayers } from "./layers";
import { showReplyWarnings } from "./errors";
import { confirmProjectUnchanged } from "./project-guard";

// --- Shared ---------------------------------------------------------------------

export function layersOf(layers: readonly LayerDto[], kind: LayerKind): LayerDto[] {
  return layers.filter((l) => l.kind === kind);
}

// "{name} ({n} rows)", the count in the locale's digit grouping.
export function layerWithCount(l: LayerDto, unit = "rows"): string {
  return `${l.name} (${formatCount(l.rowCount)} ${unit})`;
}

// `id` when a layer of that id and kind still exists, else null.
export function stillThere(
  layers: readonly LayerDto[],
  id: unknown,
  kind: LayerKind,
): number | null {
  return typeof id === "number" && layers.some((l) => l.id === id && l.kind === kind) ? id : null;
}

function firstOf(layers: readonly LayerDto[], kind: LayerKind): number | null {
  return layers.find((l) => l.kind === kind)?.id ?? null;
}

function nameOf(layers: readonly LayerDto[], id: number | null): string | null {
  return layers.find((l) => l.id === id)?.name ?? null;
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" ? (value as Record<string, unknown>) : null;
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === "string" ? value : fallback;
}

// A typed field as a number: blank or not a finite number is no number.
export function fieldNumber(text: string | undefined): number | null {
  if (text === undefined || text.trim() === "") return null;
  const n = Number(text.trim());
  return Number.isFinite(n) ? n : null;
}

// The overrides from typed fields: only keys holding a finite number.
export function finiteOverrides(fields: Record<string, string>): Overrides {
  const out: Overrides = {};
  for (const [key, text] of Object.entries(fields)) {
    const n = fieldNumber(text);
    if (n !== null) out[key] = n;
  }
  return out;
}

// Remembered overrides back into field texts (numbers only).
function fieldsFrom(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(record(value) ?? {})) {
    if (typeof v === "number" && Number.isFinite(v)) out[k] = String(v);
    else if (typeof v === "string") out[k] = v;
  }
  return out;
}

const trimmedOrNull = (name: string): string | null => name.trim() || null;

export interface NumberField {
  key: string;
  label: string;
  placeholder: string;
  advanced: boolean;
}

// Runs `op` under a progress entry of the page; the message on failure,
// nothing for the user's own cancel. Warnings of a reply are shown.
async function withEntry(label: string, op: () => Promise<unknown>): Promise<string | null> {
  try {
    showReplyWarnings(await tracker.runForegroundOperation(label, op));
    return null;
  } catch (e) {
    const err = reportFailure(e);
    return err.kind === "Cancelled" ? "" : err.message;
  }
}

// Whether a run may be sent: another project open now sends nothing (the
// guard's notice says why), and the dialog closes as after a run.
const projectChanged = async (): Promise<boolean> => !(await confirmProjectUnchanged());

async function recordActivity(action: string, detail: unknown): Promise<void> {
  try {
    await cmd.recordActivity(action, detail);
  } catch {
    // the activity record is best effort
  }
}

// The start of a run whose dialog also sends a usage event of that name:
// the activity record is what a support report shows of it.
async function recordStart(action: string, detail: Record<string, unknown>): Promise<void> {
  trackEvent(action, detail);
  await recordActivity(action, detail);
}

// --- Leak detection -------------------------------------------------------------

export const LEAK_FIELDS: readonly NumberField[] = [
  { key: "thresholdPpmM", label: "Threshold (ppm·m)", placeholder: "300", advanced: false },
  { key: "dbscanEpsM", label: "DBSCAN ε (m)", placeholder: "15", advanced: false },
  { key: "dbscanMinSamples", label: "DBSCAN min samples", placeholder: "1", advanced: true },
  { key: "windSkipThresholdMs", label: "Wind-skip threshold (m/s)", placeholder: "1.0", advanced: true },
  { key: "windPositionDClampM", label: "Upwind d-clamp (m)", placeholder: "1.0", advanced: true },
  { key: "downwindConeFullWidthDeg", label: "Downwind cone width (°)", placeholder: "120", advanced: true },
  { key: "secondaryMaxDistanceM", label: "Secondary max distance (m)", placeholder: "100", advanced: true },
  { key: "secondaryMaxFraction", label: "Secondary max fraction", placeholder: "0.5", advanced: true },
  { key: "spatialPrecisionBufferM", label: "Spatial precision buffer (m)", placeholder: "15", advanced: true },
];

export interface LeakState {
  sourceLayerId: number | null;
  windLayerId: number | null;
  boundaryLayerId: number | null;
  outputName: string;
  fields: Record<string, string>;
}

export function leakOverrides(fields: Record<string, string>): Overrides {
  const out = finiteOverrides(fields);
  if ("dbscanMinSamples" in out) out.dbscanMinSamples = Math.max(1, Math.round(out.dbscanMinSamples));
  return out;
}

export function leakDefaultName(sourceName: string | null, fields: Record<string, string>): string {
  if (sourceName === null) return "";
  const threshold = leakOverrides(fields).thresholdPpmM ?? 300;
  return `${sourceName}_leaks_${threshold}`;
}

export function initialLeak(memory: unknown, layers: readonly LayerDto[]): LeakState {
  const m = record(memory);
  if (m) {
    return {
      sourceLayerId: stillThere(layers, m.sourceLayerId, "sensor"),
      windLayerId: stillThere(layers, m.windLayerId, "wind"),
      boundaryLayerId: stillThere(layers, m.boundaryLayerId, "boundaries"),
      outputName: textOr(m.outputLayerName, ""),
      fields: fieldsFrom(m.overrides),
    };
  }
  const fields = { thresholdPpmM: "300", dbscanEpsM: "15" };
  const sourceLayerId = firstOf(layers, "sensor");
  return {
    sourceLayerId,
    windLayerId: firstOf(layers, "wind"),
    boundaryLayerId: firstOf(layers, "boundaries"),
    outputName: leakDefaultName(nameOf(layers, sourceLayerId), fields),
    fields,
  };
}

export function leakWithSource(s: LeakState, id: number | null, layers: readonly LayerDto[]): LeakState {
  return { ...s, sourceLayerId: id, outputName: leakDefaultName(nameOf(layers, id), s.fields) };
}

export function leakMemory(s: LeakState): unknown {
  return {
    sourceLayerId: s.sourceLayerId,
    windLayerId: s.windLayerId,
    boundaryLayerId: s.boundaryLayerId,
    outputLayerName: s.outputName,
    overrides: leakOverrides(s.fields),
  };
}

export async function runLeak(s: LeakState): Promise<string | null> {
  if (s.sourceLayerId === null || (await projectChanged())) return null;
  const overrides = leakOverrides(s.fields);
  await recordActivity("tool.leakDetection", {
    sourceLayerId: s.sourceLayerId,
    windLayerId: s.windLayerId,
    boundaryLayerId: s.boundaryLayerId,
    overrides,
  });
  const args = {
    sourceLayerId: s.sourceLayerId,
    windLayerId: s.windLayerId,
    boundaryLayerId: s.boundaryLayerId,
    outputLayerName: trimmedOrNull(s.outputName),
    overrides,
  };
  const failed = await withEntry("Running leak detection…", () => cmd.algoLeakDetection(args));
  if (failed !== null) return failed;
  await refreshLayers();
  await saveDialogMemory("leak", leakMemory(s));
  return null;
}

// --- Plume flow rate ------------------------------------------------------------

export interface PlumeState {
  sourceLayerId: number | null;
  windLayerId: number | null;
  plumeLayerId: number | null;
  nPlanes: string;
  bufferM: string;
}

export const SNIFFER_TEXT = "Tool is not available for point source sensors yet. Please contact support.";

export function initialPlume(memory: unknown, layers: readonly LayerDto[]): PlumeState {
  const m = record(memory) ?? {};
  const num = (v: unknown, d: string) => (typeof v === "number" && Number.isFinite(v) ? String(v) : d);
  return {
    sourceLayerId: stillThere(layers, m.sourceLayerId, "sensor"),
    windLayerId: stillThere(layers, m.windLayerId, "wind"),
    plumeLayerId: stillThere(layers, m.plumeLayerId, "plumes"),
    nPlanes: num(m.nPlanes, "10"),
    bufferM: num(m.bufferM, "15"),
  };
}

export function plumeIsSniffer(s: PlumeState, layers: readonly LayerDto[]): boolean {
  return layers.find((l) => l.id === s.sourceLayerId)?.sensorType === "sniffer";
}

export function plumeRunEnabled(s: PlumeState, layers: readonly LayerDto[], busy: boolean): boolean {
  return (
    !busy &&
    s.sourceLayerId !== null &&
    s.windLayerId !== null &&
    s.plumeLayerId !== null &&
    !plumeIsSniffer(s, layers)
  );
}

// nPlanes is a whole number from 1 to 50, bufferM from 1 to 100, as the
// fields allow; what is not a number is left to the backend's defaults.
export function plumeOverrides(s: PlumeState): Overrides {
  const out: Overrides = {};
  const planes = fieldNumber(s.nPlanes);
  if (planes !== null) out.nPlanes = Math.min(50, Math.max(1, Math.round(planes)));
  const buffer = fieldNumber(s.bufferM);
  if (buffer !== null) out.bufferM = Math.min(100, Math.max(1, buffer));
  return out;
}

export function plumeMemory(s: PlumeState): unknown {
  const o = plumeOverrides(s);
  return {
    sourceLayerId: s.sourceLayerId,
    windLayerId: s.windLayerId,
    plumeLayerId: s.plumeLayerId,
    nPlanes: o.nPlanes ?? null,
    bufferM: o.bufferM ?? null,
  };
}

export async function runPlume(s: PlumeState): Promise<string | null> {
  const { sourceLayerId, windLayerId, plumeLayerId } = s;
  if (sourceLayerId === null || windLayerId === null || plumeLayerId === null) return null;
  if (await projectChanged()) return null;
  const overrides = plumeOverrides(s);
  const detail = {
    sourceLayerId,
    windLayerId,
    plumeLayerId,
    nPlanes: overrides.nPlanes ?? null,
    bufferM: overrides.bufferM ?? null,
  };
  await recordStart("tool.plumeFlowRate", detail);
  const failed = await withEntry("Computing plume flow rate…", () =>
    cmd.algoPlumeQ(sourceLayerId, windLayerId, plumeLayerId, overrides),
  );
  if (failed !== null) return failed;
  bumpRevision(plumeLayerId);
  await saveDialogMemory("plume", plumeMemory(s));
  return null;
}

// --- Survey lines ---------------------------------------------------------------

export interface SourceAndName {
  sourceLayerId: number | null;
  outputName: string;
}

function sourceDefaultName(layers: readonly LayerDto[], id: number | null, suffix: string): string {
  const name = nameOf(layers, id);
  return name === null ? "" : `${name}${suffix}`;
}

export function initialSurveyLines(memory: unknown, layers: readonly LayerDto[]): SourceAndName {
  const m = record(memory);
  if (m) {
    return {
      sourceLayerId: stillThere(layers, m.sourceLayerId, "sensor"),
      outputName: textOr(m.outputLayerName, ""),
    };
  }
  const id = firstOf(layers, "sensor");
  return { sourceLayerId: id, outputName: sourceDefaultName(layers, id, "_tracks") };
}

export function withSource(
  layers: readonly LayerDto[],
  id: number | null,
  suffix: string,
): SourceAndName {
  return { sourceLayerId: id, outputName: sourceDefaultName(layers, id, suffix) };
}

export const SURVEY_LINES_LABEL = "Detecting survey lines";

// What the busy dialog shows of the last running survey-lines job.
export function surveyLinesProgress(
  jobs: readonly JobEntry[],
): { text: string; percent: number | null } {
  const job = [...jobs]
    .reverse()
    .find((j) => j.status === "running" && j.label.startsWith(SURVEY_LINES_LABEL));
  if (!job) return { text: "Starting…", percent: null };
  let text = job.label;
  let percent: number | null = null;
  if (job.total !== null && job.total > 0) {
    percent = Math.min(100, Math.max(0, Math.round((job.current / job.total) * 100)));
    text += ` — ${percent}%`;
  }
  if (job.total !== null) text += ` (${formatCount(job.current)} / ${formatCount(job.total)})`;
  return { text, percent };
}

export async function runSurveyLines(s: SourceAndName): Promise<string | null> {
  const { sourceLayerId } = s;
  if (sourceLayerId === null || (await projectChanged())) return null;
  await recordActivity("tool.trackSegmentation", { sourceLayerId });
  const failed = await withEntry("Detecting survey lines…", () =>
    cmd.algoTrackSegmentation(sourceLayerId, trimmedOrNull(s.outputName)),
  );
  if (failed !== null) return failed;
  await refreshLayers();
  await saveDialogMemory("trackSegmentation", {
    sourceLayerId,
    outputLayerName: s.outputName,
  });
  return null;
}

// --- Wind estimation and lateral correction ---------------------------------------

// The source and output name of the two dialogs opened for a layer or from
// the bar: the layer opened for, else the remembered one, else the first
// sensor layer (one that is gone, or no sensor layer, leaves the choice
// empty); the remembered name, else the source's name with `suffix`.
function rememberedSource(
  memory: Record<string, unknown>,
  layers: readonly LayerDto[],
  openedFor: number | null,
  suffix: string,
): SourceAndName {
  const remembered = memory.sourceLayerId;
  const wanted = openedFor ?? (typeof remembered === "number" ? remembered : firstOf(layers, "sensor"));
  const sourceLayerId = stillThere(layers, wanted, "sensor");
  const outputName =
    typeof memory.outputLayerName === "string"
      ? memory.outputLayerName
      : sourceDefaultName(layers, sourceLayerId, suffix);
  return { sourceLayerId, outputName };
}

export const WIND_FIELDS: readonly NumberField[] = [
  { key: "windSpeedCorrection", label: "Speed correction factor", placeholder: "1.0", advanced: false },
  { key: "windowStepS", label: "Window step (s)", placeholder: "30", advanced: true },
  { key: "headingDiversityGate", label: "Heading diversity gate (0–1)", placeholder: "0.4", advanced: true },
  { key: "minAltitudeM", label: "Min airborne altitude (m)", placeholder: "15", advanced: true },
  { key: "minGroundSpeedMs", label: "Min ground speed (m/s)", placeholder: "0.5", advanced: true },
  { key: "minTiltDeg", label: "Min tilt (°)", placeholder: "3", advanced: true },
];

export interface WindEstimationState extends SourceAndName {
  fields: Record<string, string>;
}

export function initialWindEstimation(
  memory: unknown,
  layers: readonly LayerDto[],
  openedFor: number | null,
): WindEstimationState {
  const m = record(memory) ?? {};
  return { ...rememberedSource(m, layers, openedFor, "_wind"), fields: fieldsFrom(m.fields) };
}

export async function runWindEstimation(s: WindEstimationState): Promise<string | null> {
  const { sourceLayerId } = s;
  if (sourceLayerId === null || (await projectChanged())) return null;
  const overrides = finiteOverrides(s.fields);
  await recordStart("tool.windEstimation", { sourceLayerId, overrides });
  const failed = await withEntry("Estimating wind…", () =>
    cmd.algoWindEstimation(sourceLayerId, trimmedOrNull(s.outputName), overrides),
  );
  if (failed !== null) return failed;
  await refreshLayers();
  await saveDialogMemory("wind", { sourceLayerId, outputLayerName: s.outputName, fields: s.fields });
  return null;
}

export interface LateralState extends SourceAndName {
  skipInvalid: boolean;
}

export function initialLateral(
  memory: unknown,
  layers: readonly LayerDto[],
  openedFor: number | null,
): LateralState {
  const m = record(memory) ?? {};
  return {
    ...rememberedSource(m, layers, openedFor, "_corrected"),
    skipInvalid: typeof m.skipInvalid === "boolean" ? m.skipInvalid : true,
  };
}

const COMPASS = [
  "N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
  "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW",
] as const;

export function compassName(bearingDeg: number): string {
  const b = ((bearingDeg % 360) + 360) % 360;
  return COMPASS[Math.round(b / 22.5) % 16];
}

export function lateralResultLine(r: LateralCorrectionResult): string {
  let line = `Corrected ${formatCount(r.rowCount)} rows`;
  if (r.skippedCount > 0) line += `, skipped ${formatCount(r.skippedCount)}`;
  line += `. Mean shift ${r.meanOffsetM.toFixed(2)} m (max ${r.maxOffsetM.toFixed(2)} m) toward`;
  line += ` ${compassName(r.meanBearingDeg)} (${Math.round(r.meanBearingDeg)}°).`;
  return line;
}

export type LateralOutcome = { ok: true; line: string } | { ok: false; message: string };

export async function runLateral(s: LateralState): Promise<LateralOutcome | null> {
  const { sourceLayerId, skipInvalid } = s;
  if (sourceLayerId === null || (await projectChanged())) return null;
  await recordStart("tool.lateralCorrection", { sourceLayerId, skipInvalid });
  let result: LateralCorrectionResult | null = null;
  const failed = await withEntry("Running lateral correction…", async () => {
    result = await cmd.algoLateralCorrection(sourceLayerId, trimmedOrNull(s.outputName), skipInvalid);
    return result;
  });
  if (failed !== null || result === null) return { ok: false, message: failed ?? "" };
  await refreshLayers();
  await saveDialogMemory("lateral", { sourceLayerId, outputLayerName: s.outputName, skipInvalid });
  return { ok: true, line: lateralResultLine(result) };
}
