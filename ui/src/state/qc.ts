// Quality checks: the QC dialog's state and actions, the texts its report
// shows, and the glow of the workflow bar's "QC" after a file batch put new
// rows into a point layer.
import { cmd, shell, type QcCheck, type QcResult } from "../commands";
import { normaliseFailure, reportFailure } from "../ipc";
import { Store } from "../store";
import { recordActivity } from "./activity";
import { tracker } from "./jobs";
import { layerStore } from "./layers";
import { projectScoped } from "./project-scope";

export interface QcDialogState {
  sourceLayerId: number | null;
  busy: boolean;
  // Message of the last failed run.
  error: string | null;
  // Exactly as the backend returned it: it goes back unchanged for the PDF.
  result: QcResult | null;
  // Local time the result arrived, as generatedAtText writes it.
  generatedAt: string | null;
}

export interface QcState {
  // Raised after each file batch into a sensor or leaks layer.
  qcHintSeq: number;
  qcDialog: QcDialogState | null;
}

export const qcStore = projectScoped(new Store<QcState>({ qcHintSeq: 0, qcDialog: null }), () => ({
  qcHintSeq: 0,
  qcDialog: null,
}));

export function raiseQcGlow(): void {
  qcStore.set((s) => ({ qcHintSeq: s.qcHintSeq + 1 }));
}

// --- Texts ------------------------------------------------------------------------

const two = (n: number) => String(n).padStart(2, "0");

// "UTC+0", "UTC-3", "UTC+5:30" for the offset of `d`'s local time.
export function utcOffsetText(d: Date): string {
  const east = -d.getTimezoneOffset();
  const sign = east >= 0 ? "+" : "-";
  const abs = Math.abs(east);
  const hours = Math.floor(abs / 60);
  const minutes = abs % 60;
  return `UTC${sign}${hours}${minutes ? `:${two(minutes)}` : ""}`;
}

// Local wall-clock time with its offset: "2026-03-05 14:07:09 UTC+2".
export function generatedAtText(d: Date): string {
  const date = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  const time = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  return `${date} ${time} ${utcOffsetText(d)}`;
}

// Counts with the user's digit grouping; `locale` only for tests.
export function formatCount(n: number, locale?: string): string {
  return new Intl.NumberFormat(locale).format(n);
}

export function formatFrequency(hz: number | null): string {
  return hz === null ? "n/a" : `${hz.toFixed(2)} Hz`;
}

export function formatValueRange(min: number | null, max: number | null, locale?: string): string {
  if (min === null || max === null) return "n/a";
  const f = new Intl.NumberFormat(locale, { maximumFractionDigits: 2 });
  return `${f.format(min)} – ${f.format(max)}`;
}

// The checks by group, groups in order of first appearance.
export function groupChecks(checks: readonly QcCheck[]): { group: string; checks: QcCheck[] }[] {
  const out: { group: string; checks: QcCheck[] }[] = [];
  for (const c of checks) {
    let g = out.find((x) => x.group === c.group);
    if (!g) out.push((g = { group: c.group, checks: [] }));
    g.checks.push(c);
  }
  return out;
}

export const STATUS_TEXT: Record<string, string> = { good: "OK", warning: "Warning" };

// --- Dialog ---------------------------------------------------------------------------

// Each opening counts, so a run that ends after its dialog was closed (or
// the project changed) is recognised.
let session = 0;

export function openQcDialog(layerId?: number): void {
  session++;
  const first = layerStore.get().layers.find((l) => l.kind === "sensor");
  qcStore.set({
    qcDialog: {
      sourceLayerId: layerId ?? first?.id ?? null,
      busy: false,
      error: null,
      result: null,
      generatedAt: null,
    },
  });
}

export function closeQcDialog(): void {
  session++;
  qcStore.set({ qcDialog: null });
}

// Ignored while a run is in progress: its result belongs to the layer it ran on.
export function setQcSourceLayer(layerId: number | null): void {
  const d = qcStore.get().qcDialog;
  if (!d || d.busy) return;
  qcStore.set({ qcDialog: { ...d, sourceLayerId: layerId, result: null, generatedAt: null } });
}

// A sniffer layer is refused here, before anything is sent.
export function isSnifferLayer(layerId: number | null): boolean {
  if (layerId === null) return false;
  return layerStore.get().layers.find((l) => l.id === layerId)?.sensorType === "sniffer";
}

// A run that ends after its dialog was closed changes nothing.
function patchDialog(runSession: number, change: Partial<QcDialogState>): void {
  const d = qcStore.get().qcDialog;
  if (d === null || runSession !== session) return;
  qcStore.set({ qcDialog: { ...d, ...change } });
}

export async function runQc(): Promise<QcResult | null> {
  const d = qcStore.get().qcDialog;
  if (!d || d.sourceLayerId === null) return null;
  const layerId = d.sourceLayerId;
  recordActivity("tool.qc", { sourceLayerId: layerId });
  const runSession = session;
  qcStore.set({ qcDialog: { ...d, busy: true, error: null, result: null } });
  try {
    const result = await tracker.runForegroundOperation("Running QC…", () =>
      cmd.qcSensorLayer(layerId),
    );
    patchDialog(runSession, {
      busy: false,
      error: null,
      result,
      generatedAt: generatedAtText(new Date()),
    });
    return result;
  } catch (e) {
    const err = reportFailure(e);
    patchDialog(runSession, { busy: false, error: err.message });
    return null;
  }
}

// The report's PDF: the save dialog, then the backend writes it; `onWrite`
// is told when the writing starts. Returns the message of a failure, null
// otherwise (also when the user cancelled).
export async function exportQcPdf(
  result: QcResult,
  generatedAt: string | null,
  onWrite: () => void = () => {},
): Promise<string | null> {
  try {
    const path = await shell.saveFile(`${result.layerName}_qc.pdf`, [
      { name: "PDF", extensions: ["pdf"] },
    ]);
    if (!path) return null;
    onWrite();
    await cmd.qcExportPdf(result, generatedAt ?? "", path);
    return null;
  } catch (e) {
    return normaliseFailure(e).message;
  }
}
