// Bringing data in: the create-layer flow, "Add files…" of a layer row, and
// the file batches (delimited sensor files, KML/KMZ boundaries) that run as
// one progress entry each.
import {
  cmd,
  CSV_FILTER,
  KML_FILTER,
  shell,
  type LayerDto,
  type LayerKind,
  type TemplateMatchDto,
} from "../commands";
import { normaliseFailure, type PageError } from "../ipc";
import { defaultLayerName, KIND_UPPER } from "../logic";
import { dialogs } from "./dialogs";
import { openManualWizard, openWindDialog } from "./ingest-dialogs";
import { showError, showReplyWarnings } from "./errors";
import { tracker } from "./jobs";
import { bumpRevision, layerById, layerStore, refreshFiles, refreshLayers, setEditing } from "./layers";
import { confirmProjectUnchanged } from "./project-guard";
import { raiseQcGlow } from "./qc";

interface SensorMatch {
  name: string;
  sensorType: string | null;
}

async function firstSensorMatch(path: string): Promise<SensorMatch | null> {
  try {
    const m = (await cmd.ingestMatch(path)).find((t) => t.layerKind === "sensor");
    return m ? { name: m.name, sensorType: m.sensorType } : null;
  } catch {
    return null;
  }
}

function mixedSensorsError(names: string[]): PageError {
  return {
    kind: "SensorMismatch",
    message: `The selected files come from different sensors (${names.join(", ")}). A layer can hold data from one sensor only — load each sensor into its own layer.`,
  };
}

function distinct(names: (string | null | undefined)[]): string[] {
  return [...new Set(names.filter((n): n is string => !!n))];
}

// Picks a wind layer's files and hands them to the "Add wind files" dialog.
async function pickWindFiles(layerId: number): Promise<void> {
  const paths = await shell.pickFiles([CSV_FILTER]);
  if (paths.length) openWindDialog({ layerId, paths });
}

export async function createLayerFlow(kind: LayerKind): Promise<void> {
  try {
    const upper = KIND_UPPER[kind];
    const answer = await dialogs.prompt({
      title: `New ${upper} layer`,
      message: `Name for the new ${upper} layer:`,
      placeholder: "e.g. flight-1",
      defaultValue: defaultLayerName(kind, layerStore.get().layers),
    });
    const name = answer?.trim() ?? "";
    if (!name) return;

    if (kind === "sensor") {
      // The layer is made only once there are files and a sensor type for
      // it: a cancel on the way leaves no empty layer behind.
      const paths = await shell.pickFiles([CSV_FILTER]);
      if (paths.length === 0) return;
      const matches = await Promise.all(paths.map(firstSensorMatch));
      const names = distinct(matches.map((m) => m?.name));
      if (names.length > 1) {
        showError(mixedSensorsError(names));
        return;
      }
      const first = matches.find((m) => m !== null) ?? null;
      const preselected = first?.sensorType === "sniffer" ? "sniffer" : "tdlas";
      const type = await dialogs.sensorType(first?.name ?? null, preselected);
      if (!type) return;
      const layer = await cmd.layerCreate(name, kind);
      try {
        await cmd.layerSetSensorType(layer.id, type);
      } finally {
        await refreshLayers();
      }
      await ingestSensorBatch(layer.id, paths, false, true);
      return;
    }

    if (kind === "wind") {
      // The layer is made by the wind dialog's Run, once there are files
      // and options for it: a cancel on the way leaves no empty layer.
      const paths = await shell.pickFiles([CSV_FILTER]);
      if (paths.length) openWindDialog({ layerId: null, newLayerName: name, paths });
      return;
    }

    const layer = await cmd.layerCreate(name, kind);
    await refreshLayers();
    if (kind === "boundaries") {
      const importFile = await dialogs.confirm({
        title: "Add boundary data",
        message:
          "Import boundaries from a KML/KMZ file? Choose Cancel to draw polygons manually on the map instead.",
        confirmLabel: "OK",
      });
      if (importFile) {
        const paths = await shell.pickFiles([KML_FILTER]);
        if (paths.length) await importKmlBatch(layer.id, paths);
      } else {
        setEditing(layer.id);
      }
    } else {
      setEditing(layer.id);
    }
  } catch (e) {
    showError(e);
  }
}

// "Add files…" of a layer row.
export async function addFilesToLayer(layer: LayerDto): Promise<void> {
  try {
    if (layer.kind === "boundaries") {
      const paths = await shell.pickFiles([KML_FILTER]);
      if (paths.length && (await confirmProjectUnchanged())) await importKmlBatch(layer.id, paths);
    } else if (layer.kind === "wind") {
      await pickWindFiles(layer.id);
    } else if (layer.kind === "sensor") {
      const paths = await shell.pickFiles([CSV_FILTER]);
      if (paths.length && (await confirmProjectUnchanged())) await ingestSensorBatch(layer.id, paths, true);
    }
  } catch (e) {
    showError(e);
  }
}

// "wizard": the file went to the manual-mapping wizard, which takes over
// the layer.
type FileOutcome = "ingested" | "ambiguous" | "cancelled" | "mismatch" | "wizard" | "stopped";

// The template a file is ingested with: the best-scored match, unless the
// next one scores as high (a true tie is ambiguous). Null for a tie or no
// match.
export function chooseTemplate(matches: readonly TemplateMatchDto[]): TemplateMatchDto | null {
  if (matches.length === 0) return null;
  if (matches.length > 1 && !(matches[0].score > matches[1].score)) return null;
  return matches[0];
}

// A file no template fits: boundaries and plume layers (and a layer the
// page no longer lists) stop there, the others open the mapping wizard.
// True when the wizard opened.
async function openWizardFor(layerId: number, path: string): Promise<boolean> {
  const layer = layerById(layerId);
  if (!layer || layer.kind === "boundaries" || layer.kind === "plumes") {
    showError({ kind: "NoMatch", message: "No template matched this file." });
    return false;
  }
  try {
    const [headers, suggestedRegex] = await Promise.all([
      cmd.ingestCsvHeaders(path),
      cmd.ingestSuggestMatchRegex(path),
    ]);
    openManualWizard({ layerId, kind: layer.kind, path, headers, suggestedRegex });
    return true;
  } catch (e) {
    showError(e);
    return false;
  }
}

// A failure shown in the toast and given back as the batch's reason.
function failed(e: unknown): string {
  showError(e);
  return normaliseFailure(e).message;
}

// One delimited file inside batch `batch`.
async function ingestOneFile(
  batch: string,
  layerId: number,
  path: string,
): Promise<{ outcome: FileOutcome; rows: number; message?: string }> {
  let matches;
  try {
    matches = await cmd.ingestMatch(path);
  } catch (e) {
    return { outcome: "stopped", rows: 0, message: failed(e) };
  }
  // Cancel pressed while the file was matched: no backend job to stop yet,
  // so the file is not started at all.
  if (tracker.isBatchCancelled(batch)) return { outcome: "cancelled", rows: 0 };
  if (matches.length === 0) {
    return { outcome: (await openWizardFor(layerId, path)) ? "wizard" : "stopped", rows: 0 };
  }
  const chosen = chooseTemplate(matches);
  if (!chosen) {
    const message = failed({
      kind: "Ambiguous",
      message: `${matches.length} templates match this file; picker UI lands later.`,
    });
    return { outcome: "ambiguous", rows: 0, message };
  }
  try {
    const r = await cmd.ingestCsv(layerId, path, chosen.name, false);
    showReplyWarnings(r);
    return { outcome: "ingested", rows: r.rowCount };
  } catch (e) {
    if (normaliseFailure(e).kind === "Cancelled") return { outcome: "cancelled", rows: 0 };
    const message = failed(e);
    return { outcome: normaliseFailure(e).kind === "SensorMismatch" ? "mismatch" : "stopped", rows: 0, message };
  }
}

// The batch of delimited files into a sensor layer. `checkExisting` also
// compares the picked files with the sensor of the layer's own files. A
// layer `madeForIt` (by the create-layer flow) is removed again when no
// file came in and no wizard took it over: a failure leaves no empty layer.
// A batch that stops at a failure ends with its reason.
export async function ingestSensorBatch(
  layerId: number,
  paths: string[],
  checkExisting: boolean,
  madeForIt = false,
): Promise<void> {
  if (checkExisting) {
    let existing: (string | null)[] = [];
    try {
      existing = (await cmd.layerFiles(layerId)).map((f) => f.templateId);
    } catch {
      // a failure while gathering is ignored
    }
    const picked = (await Promise.all(paths.map(firstSensorMatch))).map((m) => m?.name);
    const names = distinct([...existing, ...picked]);
    if (names.length > 1) {
      showError(mixedSensorsError(names));
      return;
    }
  }
  const batch = tracker.startBatchJob(paths.length, "Ingesting");
  let ingested = 0;
  let message: string | null = null;
  let cancelled = false;
  let wizard = false;
  for (let i = 0; i < paths.length; i++) {
    if (tracker.isBatchCancelled(batch)) {
      cancelled = true;
      break;
    }
    tracker.setBatchFile(batch, i, paths.length, paths[i]);
    const r = await ingestOneFile(batch, layerId, paths[i]);
    if (r.message !== undefined) message = r.message;
    if (r.outcome === "ingested") ingested++;
    else if (r.outcome === "ambiguous") continue;
    else {
      if (r.outcome === "cancelled") cancelled = true;
      if (r.outcome === "wizard") wizard = true;
      break;
    }
  }
  if (madeForIt && ingested === 0 && !wizard) {
    // Still inside the batch: the deletion's own progress shows as its step.
    try {
      await cmd.layerDelete(layerId);
    } catch (e) {
      showError(e);
    }
    await refreshLayers();
  }
  if (ingested > 0) {
    await refreshLayers();
    await refreshFiles(layerId);
    bumpRevision(layerId);
    cmd.prewarmSensorLayer(layerId).catch(() => {});
    raiseQcGlow();
  }
  if (message === null && (cancelled || tracker.isBatchCancelled(batch)) && ingested < paths.length) {
    message = "cancelled";
  }
  tracker.finishBatchJob(batch, ingested, paths.length, message);
}

// KML/KMZ files into a boundaries layer: a failed file is shown and the
// batch goes on with the next.
export async function importKmlBatch(layerId: number, paths: string[]): Promise<void> {
  const batch = tracker.startBatchJob(paths.length, "Importing");
  let ok = 0;
  for (let i = 0; i < paths.length; i++) {
    tracker.setBatchFile(batch, i, paths.length, paths[i]);
    try {
      const r = await cmd.kmlImport(layerId, paths[i]);
      ok++;
      await refreshLayers();
      await refreshFiles(layerId);
      bumpRevision(layerId);
      showReplyWarnings(r, "KmlWarning");
    } catch (e) {
      showError(e);
    }
  }
  tracker.finishBatchJob(batch, ok, paths.length, null);
}
