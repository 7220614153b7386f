// The page's application state and the flows that change it: loading the
// state at start, opening, creating and closing projects, the create-layer
// flow, file batches, and the layer actions of the layers panel.
import {
  cmd,
  CSV_FILTER,
  KML_FILTER,
  shell,
  type LayerDto,
  type LayerKind,
  type RecentItem,
  type SourceFileDto,
  type UpdateInfo,
} from "./commands";
import { dialogs } from "./dialogs";
import { normaliseFailure, reportFailure, type PageError } from "./ipc";
import { JobTracker } from "./jobs";
import {
  defaultLayerName,
  isPointKind,
  KIND_UPPER,
  pruneSelection,
  toggleFileSelection,
  visibleFromSelection,
} from "./logic";
import { Store } from "./store";

export type ColorAttr = "value" | "alt_ttf" | "altitude";

export interface DialogMemory {
  leak: unknown;
  wind: unknown;
  lateral: unknown;
  trackSegmentation: unknown;
  plume: unknown;
}

export interface RangeEntry {
  sig: string;
  // undefined while being read; null when the layer has no values
  range?: { min: number | null; max: number | null } | null;
}

export interface AppState {
  version: string | null;
  project: string | null;
  recent: RecentItem[];
  layers: LayerDto[];
  error: PageError | null;
  files: Record<number, SourceFileDto[] | undefined>;
  fileSelection: Record<number, number[] | undefined>;
  lastClickedFile: Record<number, number | undefined>;
  layerOpacity: Record<number, number>;
  labelToggles: Record<LayerKind, number[]>;
  dataRevisions: Record<number, number>;
  layerDataRange: Record<number, RangeEntry | undefined>;
  plumeColors: Record<number, number>;
  plumeLineWidths: Record<number, number>;
  sensorColorAttr: ColorAttr;
  sensorPalette: "rainbow" | "blackhot";
  basemapId: string | null;
  is3D: boolean;
  dialogMemory: DialogMemory;
  editingLayerId: number | null;
  // Raised after a file batch put rows into a point layer: "QC" glows.
  qcGlowSeq: number;
  // The feature dialog opened from the workflow bar, if any.
  feature: string | null;
  // Files picked for a new wind layer, waiting for the wind-ingest dialog.
  pendingWindIngest: { layerId: number; paths: string[] } | null;
  update: UpdateInfo | null;
  layersRefreshing: boolean;
  // The file line under the mouse in a point layer's list: the map
  // highlights that file's points.
  hoveredFile: { layerId: number; fileIdx: number } | null;
  // The last "Zoom to layer": the box the map view moves to.
  zoomRequest: { layerId: number; seq: number; bbox: Bbox } | null;
}

export interface Bbox {
  minLat: number;
  maxLat: number;
  minLon: number;
  maxLon: number;
}

const emptyLabels = (): Record<LayerKind, number[]> => ({
  sensor: [],
  wind: [],
  boundaries: [],
  plumes: [],
  leaks: [],
});

const emptyMemory = (): DialogMemory => ({
  leak: null,
  wind: null,
  lateral: null,
  trackSegmentation: null,
  plume: null,
});

type PerProject = Omit<
  AppState,
  | "version"
  | "project"
  | "recent"
  | "error"
  | "sensorColorAttr"
  | "sensorPalette"
  | "basemapId"
  | "is3D"
  | "qcGlowSeq"
  | "update"
  | "layersRefreshing"
>;

// What a project open, creation or close starts afresh.
function perProject(): PerProject {
  return {
    layers: [],
    files: {},
    fileSelection: {},
    lastClickedFile: {},
    layerOpacity: {},
    labelToggles: emptyLabels(),
    dataRevisions: {},
    layerDataRange: {},
    plumeColors: {},
    plumeLineWidths: {},
    dialogMemory: emptyMemory(),
    editingLayerId: null,
    feature: null,
    pendingWindIngest: null,
    hoveredFile: null,
    zoomRequest: null,
  };
}

export const app = new Store<AppState>({
  version: null,
  project: null,
  recent: [],
  error: null,
  sensorColorAttr: "value",
  sensorPalette: "rainbow",
  basemapId: null,
  is3D: false,
  qcGlowSeq: 0,
  update: null,
  layersRefreshing: false,
  ...perProject(),
});

// Shows a failure in the error toast (a newer one replaces the older) and
// reports it; a cancellation is neither shown nor reported.
export function showError(failure: unknown): void {
  const err = reportFailure(failure);
  if (err.kind !== "Cancelled") app.set({ error: err });
}

export function dismissError(): void {
  app.set({ error: null });
}

export const tracker = new JobTracker({
  cancelJob: (jobId) => {
    cmd.progressCancel(jobId).catch(showError);
  },
  onProjectOpenDone: () => {
    void refreshLayers();
  },
});

// --- Start ----------------------------------------------------------------------

export function applyPrefs(text: string | null): void {
  if (!text) return;
  const prefs = JSON.parse(text) as Record<string, unknown>;
  if (prefs === null || typeof prefs !== "object") return;
  const patch: Partial<AppState> = {};
  if (typeof prefs.basemapId === "string") patch.basemapId = prefs.basemapId;
  if (typeof prefs.is3D === "boolean") patch.is3D = prefs.is3D;
  app.set(patch);
}

export async function savePrefs(): Promise<void> {
  const { basemapId, is3D } = app.get();
  try {
    await cmd.uiPrefsSet(JSON.stringify({ basemapId, is3D }));
  } catch {
    console.warn("ui prefs save failed");
  }
}

export async function loadState(): Promise<void> {
  try {
    applyPrefs(await cmd.uiPrefsGet());
  } catch {
    console.warn("ui prefs load failed");
  }
  try {
    const active = await cmd.projectActive();
    if (active !== null) app.set({ project: active, ...perProject() });
    app.set({ recent: await cmd.projectRecent() });
    if (active !== null) {
      await loadLayers();
      await restoreDialogMemory();
    }
  } catch (e) {
    showError(e);
  }
}

export async function checkForUpdate(): Promise<void> {
  try {
    const info = await cmd.updateCheck();
    if (info) app.set({ update: info });
  } catch {
    console.warn("update check failed");
  }
}

// --- Dialog memory ---------------------------------------------------------------

export async function restoreDialogMemory(): Promise<void> {
  try {
    const text = await cmd.uiDialogMemoryGet();
    if (!text) return;
    const stored = JSON.parse(text) as Partial<DialogMemory>;
    const memory = { ...app.get().dialogMemory };
    for (const key of Object.keys(memory) as (keyof DialogMemory)[]) {
      if (stored && key in stored) memory[key] = stored[key];
    }
    app.set({ dialogMemory: memory });
  } catch {
    // dialogs simply start from their defaults
  }
}

// Called by the analysis dialogs when one closes or its analysis succeeds.
export async function saveDialogMemory(key: keyof DialogMemory, value: unknown): Promise<void> {
  const memory = { ...app.get().dialogMemory, [key]: value };
  app.set({ dialogMemory: memory });
  if (app.get().project === null) return;
  try {
    await cmd.uiDialogMemorySet(JSON.stringify(memory));
  } catch (e) {
    showError(e);
  }
}

// --- Layers and files --------------------------------------------------------------

async function loadLayers(): Promise<void> {
  const layers = await cmd.layerList();
  const labels = emptyLabels();
  for (const l of layers) if (l.annotationVisible === true) labels[l.kind].push(l.id);
  app.set({ layers, labelToggles: labels });
}

export async function refreshLayers(): Promise<void> {
  if (app.get().project === null) return;
  try {
    await loadLayers();
  } catch (e) {
    showError(e);
  }
}

// The panel's "↻": a second press while it runs does nothing.
export async function reloadLayerList(): Promise<void> {
  if (app.get().layersRefreshing) return;
  app.set({ layersRefreshing: true });
  try {
    await refreshLayers();
  } finally {
    app.set({ layersRefreshing: false });
  }
}

export async function refreshFiles(layerId: number): Promise<void> {
  try {
    const files = await cmd.layerFiles(layerId);
    app.set((s) => ({
      files: { ...s.files, [layerId]: files },
      fileSelection: { ...s.fileSelection, [layerId]: pruneSelection(files, s.fileSelection[layerId]) },
    }));
  } catch (e) {
    showError(e);
  }
}

export function bumpRevision(layerId: number): void {
  app.set((s) => ({
    dataRevisions: { ...s.dataRevisions, [layerId]: (s.dataRevisions[layerId] ?? 0) + 1 },
  }));
}

export function layerById(id: number): LayerDto | undefined {
  return app.get().layers.find((l) => l.id === id);
}

// --- Projects ----------------------------------------------------------------------

type OpenMode = "open" | "new" | "fresh";

// Opens, creates or replaces a project with its progress entry; true when
// the project is open afterwards.
export async function openProjectAt(path: string, mode: OpenMode): Promise<boolean> {
  const id = tracker.startProjectOpen(mode === "open" ? "Opening project…" : "Creating project…");
  try {
    const info =
      mode === "open"
        ? await cmd.projectOpen(path)
        : mode === "new"
          ? await cmd.projectNew(path)
          : await cmd.projectNewFresh(path);
    app.set({ project: info.dir, ...perProject() });
  } catch (e) {
    const err = normaliseFailure(e);
    if (err.kind === "ProjectTooNew" && mode !== "fresh") {
      tracker.removeProjectOpen(id);
      reportFailure(e);
      await offerUpdateForTooNewProject();
    } else {
      reportFailure(e);
      tracker.finishProjectOpen(id, false, err.message);
    }
    return false;
  }
  const stillOpening = () => tracker.state.activeProjectOpenId === id;
  if (stillOpening()) tracker.setProjectOpenLabel(id, "Loading layer info…");
  try {
    app.set({ recent: await cmd.projectRecent() });
  } catch (e) {
    showError(e);
  }
  await refreshLayers();
  if (stillOpening()) {
    tracker.setProjectOpenLabel(id, "Preparing map tiles…");
    tracker.raiseProjectOpen(id, 10);
    tracker.raiseProjectOpen(id, 20);
    const prewarms = app.get().layers.some((l) => isPointKind(l.kind) && l.rowCount > 0);
    if (!prewarms) tracker.finishProjectOpen(id, true, null);
  }
  await restoreDialogMemory();
  return true;
}

async function offerUpdateForTooNewProject(): Promise<void> {
  const ok = await dialogs.confirm({
    title: "Project needs a newer app version",
    message:
      "This project was saved by a newer version of Quorvane. Opening it here could damage its data, so it stays closed.",
    confirmLabel: "Check for Updates",
  });
  if (!ok) return;
  try {
    const info = await cmd.updateCheck();
    if (info) app.set({ update: info });
    else
      app.set({
        error: { kind: "Update", message: "No newer version is available for download yet. Try again later." },
      });
  } catch {
    console.warn("update check failed");
    app.set({
      error: {
        kind: "Update",
        message: "Could not check for updates. Check your internet connection and try again.",
      },
    });
  }
}

export async function newProjectFlow(): Promise<void> {
  try {
    const go = await dialogs.confirm({
      title: "Create a new project",
      message:
        "Each project lives in a folder of its own. Choose an empty folder, or create a new one, for the project.",
      confirmLabel: "Choose Folder…",
    });
    if (!go) return;
    const path = await shell.pickFolder();
    if (!path) return;
    let created: boolean;
    if (await cmd.projectDbExists(path)) {
      const choice = await dialogs.projectExists(path);
      if (choice === "open") {
        await openProjectAt(path, "open");
        return;
      }
      if (choice !== "replace") return;
      created = await openProjectAt(path, "fresh");
    } else {
      created = await openProjectAt(path, "new");
    }
    if (!created) return;
    const addData = await dialogs.confirm({
      title: "Project created",
      message:
        "Your project is ready. Would you like to add sensor data now? You can also do this later from the Layers panel.",
      confirmLabel: "Add Sensor Data…",
    });
    if (addData) await createLayerFlow("sensor");
  } catch (e) {
    showError(e);
  }
}

export async function openProjectFlow(): Promise<void> {
  try {
    const path = await shell.pickFolder();
    if (path) await openProjectAt(path, "open");
  } catch (e) {
    showError(e);
  }
}

export async function openRecent(path: string): Promise<void> {
  await openProjectAt(path, "open");
}

export async function closeProject(): Promise<void> {
  try {
    await cmd.projectClose();
    app.set({ project: null, ...perProject() });
  } catch (e) {
    showError(e);
  }
}

// --- Creating layers and adding files ------------------------------------------------

function setEditing(layerId: number | null): void {
  app.set({ editingLayerId: layerId });
}

export function toggleEditing(layerId: number): void {
  setEditing(app.get().editingLayerId === layerId ? null : layerId);
}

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

export async function createLayerFlow(kind: LayerKind): Promise<void> {
  try {
    const upper = KIND_UPPER[kind];
    const answer = await dialogs.prompt({
      title: `New ${upper} layer`,
      message: `Name for the new ${upper} layer:`,
      placeholder: "e.g. flight-1",
      defaultValue: defaultLayerName(kind, app.get().layers),
    });
    const name = answer?.trim() ?? "";
    if (!name) return;

    if (kind === "sensor") {
      const paths = await shell.pickFiles([CSV_FILTER]);
      const matches = await Promise.all(paths.map(firstSensorMatch));
      const names = distinct(matches.map((m) => m?.name));
      if (names.length > 1) {
        showError(mixedSensorsError(names));
        return;
      }
      const layer = await cmd.layerCreate(name, kind);
      await refreshLayers();
      if (paths.length === 0) return;
      const first = matches.find((m) => m !== null) ?? null;
      const preselected = first?.sensorType === "sniffer" ? "sniffer" : "tdlas";
      const type = await dialogs.sensorType(first?.name ?? null, preselected);
      if (!type) return;
      await cmd.layerSetSensorType(layer.id, type);
      await ingestSensorBatch(layer.id, paths, false);
      return;
    }

    const layer = await cmd.layerCreate(name, kind);
    await refreshLayers();
    if (kind === "wind") {
      const paths = await shell.pickFiles([CSV_FILTER]);
      if (paths.length) app.set({ pendingWindIngest: { layerId: layer.id, paths } });
    } else if (kind === "boundaries") {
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
      if (paths.length) await importKmlBatch(layer.id, paths);
    } else if (layer.kind === "wind") {
      const paths = await shell.pickFiles([CSV_FILTER]);
      if (paths.length) app.set({ pendingWindIngest: { layerId: layer.id, paths } });
    } else if (layer.kind === "sensor") {
      const paths = await shell.pickFiles([CSV_FILTER]);
      if (paths.length) await ingestSensorBatch(layer.id, paths, true);
    }
  } catch (e) {
    showError(e);
  }
}

type FileOutcome = "ingested" | "ambiguous" | "cancelled" | "mismatch" | "stopped";

// One delimited file inside a batch.
async function ingestOneFile(
  layerId: number,
  path: string,
): Promise<{ outcome: FileOutcome; rows: number; message?: string }> {
  let matches;
  try {
    matches = await cmd.ingestMatch(path);
  } catch (e) {
    showError(e);
    return { outcome: "stopped", rows: 0 };
  }
  if (matches.length === 0) {
    showError({ kind: "NoMatch", message: "No template matched this file." });
    return { outcome: "stopped", rows: 0 };
  }
  if (matches.length > 1) {
    showError({
      kind: "Ambiguous",
      message: `${matches.length} templates match this file; picker UI lands later.`,
    });
    return { outcome: "ambiguous", rows: 0 };
  }
  try {
    const r = await cmd.ingestCsv(layerId, path, matches[0].name, false);
    return { outcome: "ingested", rows: r.rowCount };
  } catch (e) {
    const err = normaliseFailure(e);
    if (err.kind === "Cancelled") return { outcome: "cancelled", rows: 0 };
    showError(e);
    if (err.kind === "SensorMismatch") return { outcome: "mismatch", rows: 0, message: err.message };
    return { outcome: "stopped", rows: 0 };
  }
}

// The batch of delimited files into a sensor layer. `checkExisting` also
// compares the picked files with the sensor of the layer's own files.
export async function ingestSensorBatch(
  layerId: number,
  paths: string[],
  checkExisting: boolean,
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
  for (let i = 0; i < paths.length; i++) {
    if (tracker.isBatchCancelled(batch)) {
      cancelled = true;
      break;
    }
    tracker.setBatchFile(batch, i, paths.length, paths[i]);
    const r = await ingestOneFile(layerId, paths[i]);
    if (r.outcome === "ingested") ingested++;
    else if (r.outcome === "ambiguous") continue;
    else {
      if (r.outcome === "cancelled") cancelled = true;
      if (r.outcome === "mismatch") message = r.message ?? null;
      break;
    }
  }
  if (ingested > 0) {
    await refreshLayers();
    await refreshFiles(layerId);
    bumpRevision(layerId);
    cmd.prewarmSensorLayer(layerId).catch(() => {});
    app.set((s) => ({ qcGlowSeq: s.qcGlowSeq + 1 }));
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
      if (r.warnings.length) app.set({ error: { kind: "KmlWarning", message: r.warnings.join("; ") } });
    } catch (e) {
      showError(e);
    }
  }
  tracker.finishBatchJob(batch, ok, paths.length, null);
}

// --- Layer actions -------------------------------------------------------------------

export async function renameLayer(layer: LayerDto): Promise<void> {
  const answer = await dialogs.prompt({
    title: "Rename layer",
    message: "New name:",
    defaultValue: layer.name,
  });
  const name = answer?.trim() ?? "";
  if (!name || name === layer.name) return;
  try {
    await cmd.layerRename(layer.id, name);
  } catch (e) {
    showError(e);
  }
  await refreshLayers();
}

export async function deleteLayer(layer: LayerDto): Promise<void> {
  const ok = await dialogs.confirm({
    title: "Delete layer",
    message: `Delete layer '${layer.name}'? This removes all rows in the layer.`,
    confirmLabel: "Delete",
    destructive: true,
  });
  if (!ok) return;
  try {
    await tracker.runForegroundOperation("Deleting layer…", () => cmd.layerDelete(layer.id));
    if (app.get().editingLayerId === layer.id) setEditing(null);
  } catch (e) {
    showError(e);
  }
  await refreshLayers();
}

// The indexes an action on "the selected files" works on: the selection,
// or every file when there is none.
export function selectedFileIdxs(layerId: number): number[] {
  const s = app.get();
  return s.fileSelection[layerId] ?? (s.files[layerId] ?? []).map((f) => f.fileIdx);
}

export async function deleteSelectedFiles(layer: LayerDto): Promise<void> {
  const idxs = selectedFileIdxs(layer.id);
  const ok = await dialogs.confirm({
    title: "Delete files",
    message:
      idxs.length === 1
        ? "Delete the selected file and all its points?"
        : `Delete ${idxs.length} files and all their points?`,
    confirmLabel: "Delete",
    destructive: true,
  });
  if (!ok) return;
  try {
    await tracker.runForegroundOperation("Deleting files…", () =>
      cmd.layerDeleteFiles(layer.id, idxs),
    );
  } catch (e) {
    showError(e);
  }
  bumpRevision(layer.id);
  app.set((s) => ({ fileSelection: { ...s.fileSelection, [layer.id]: undefined } }));
  await refreshLayers();
  await refreshFiles(layer.id);
}

// The move dialog's action; failures are returned for the dialog's own
// error line.
export async function moveFiles(
  srcId: number,
  idxs: number[],
  dest: { newName: string } | { layerId: number },
): Promise<string | null> {
  const src = layerById(srcId);
  if (!src) return "Source layer no longer exists.";
  let dstId: number;
  try {
    if ("newName" in dest) {
      const name = dest.newName.trim();
      if (!name) return "Enter a name for the new layer.";
      dstId = (await cmd.layerCreate(name, src.kind)).id;
    } else {
      dstId = dest.layerId;
    }
    await tracker.runForegroundOperation("Moving files…", () =>
      cmd.layerMoveFiles(srcId, dstId, idxs),
    );
  } catch (e) {
    const err = reportFailure(e);
    await refreshLayers();
    return err.message;
  }
  bumpRevision(srcId);
  bumpRevision(dstId);
  app.set((s) => ({ fileSelection: { ...s.fileSelection, [srcId]: undefined } }));
  await refreshLayers();
  await refreshFiles(srcId);
  await refreshFiles(dstId);
  return null;
}

export async function exportLayer(layer: LayerDto, format: "csv" | "kml"): Promise<void> {
  try {
    const filter = format === "csv" ? { name: "CSV", extensions: ["csv"] } : { name: "KML", extensions: ["kml"] };
    const path = await shell.saveFile(`${layer.name}.${format}`, [filter]);
    if (!path) return;
    await tracker.runForegroundOperation("Exporting layer…", () =>
      cmd.layerExport(layer.id, format, path),
    );
  } catch (e) {
    showError(e);
  }
}

async function sendVisibility(layer: LayerDto, visible: boolean): Promise<void> {
  if (layer.visible === visible) return;
  try {
    await cmd.recordActivity("layer.visibility", { layerId: layer.id, kind: layer.kind, visible });
  } catch {
    // the activity record is best effort
  }
  try {
    await cmd.layerSetVisibility(layer.id, visible);
  } catch (e) {
    showError(e);
  }
  await refreshLayers();
}

// The layer row's check box.
export async function clickLayerCheckbox(layer: LayerDto, checked: boolean): Promise<void> {
  const visible = !checked;
  if (isPointKind(layer.kind)) {
    app.set((s) => ({
      fileSelection: { ...s.fileSelection, [layer.id]: visible ? undefined : [] },
    }));
  }
  await sendVisibility(layer, visible);
}

// A file line's check box.
export async function clickFileCheckbox(
  layer: LayerDto,
  fileIdx: number,
  shiftKey: boolean,
): Promise<void> {
  const s = app.get();
  const files = s.files[layer.id] ?? [];
  const next = toggleFileSelection(
    files,
    s.fileSelection[layer.id],
    fileIdx,
    s.lastClickedFile[layer.id] ?? null,
    shiftKey,
  );
  app.set((st) => ({
    fileSelection: { ...st.fileSelection, [layer.id]: next },
    lastClickedFile: { ...st.lastClickedFile, [layer.id]: fileIdx },
  }));
  if (isPointKind(layer.kind)) await sendVisibility(layer, visibleFromSelection(files, next));
}

export async function toggleLabels(layer: LayerDto): Promise<void> {
  const shown = app.get().labelToggles[layer.kind].includes(layer.id);
  app.set((s) => ({
    labelToggles: {
      ...s.labelToggles,
      [layer.kind]: shown
        ? s.labelToggles[layer.kind].filter((id) => id !== layer.id)
        : [...s.labelToggles[layer.kind], layer.id],
    },
  }));
  try {
    await cmd.layerSetAnnotationVisible(layer.id, !shown);
  } catch (e) {
    showError(e);
  }
}

async function styleCommand(run: () => Promise<unknown>): Promise<void> {
  try {
    await run();
  } catch (e) {
    showError(e);
  }
  await refreshLayers();
}

export function setArrowColor(layer: LayerDto, colorIdx: number): Promise<void> {
  return styleCommand(() => cmd.layerSetArrowColor(layer.id, colorIdx));
}

export function setBoundaryStyle(
  layer: LayerDto,
  change: Partial<{ colorIdx: number; lineWidth: number }>,
): Promise<void> {
  return styleCommand(() =>
    cmd.layerSetBoundaryStyle(layer.id, {
      fillEnabled: layer.boundaryFillEnabled,
      lineWidth: change.lineWidth ?? layer.boundaryLineWidth,
      colorIdx: change.colorIdx ?? layer.boundaryColorIdx,
    }),
  );
}

export function setSensorStyle(
  layer: LayerDto,
  change: Partial<{
    strokeColor: string | null;
    strokeWidth: number | null;
    radiusMode: string;
    radiusMeters: number;
  }>,
): Promise<void> {
  const has = <K extends keyof typeof change>(k: K) => k in change;
  return styleCommand(() =>
    cmd.layerSetSensorStyle(layer.id, {
      strokeColor: has("strokeColor") ? (change.strokeColor ?? null) : layer.sensorStrokeColor,
      strokeWidth: has("strokeWidth") ? (change.strokeWidth ?? null) : layer.sensorStrokeWidth,
      fillEnabled: layer.sensorFillEnabled,
      radiusMode: change.radiusMode ?? layer.sensorRadiusMode,
      radiusMeters: change.radiusMeters ?? layer.sensorRadiusMeters,
    }),
  );
}

// Picking an outline colour keeps the width when above 0, else 1; "No
// stroke" clears both.
export function chooseStroke(layer: LayerDto, color: string | null): Promise<void> {
  if (color === null) return setSensorStyle(layer, { strokeColor: null, strokeWidth: null });
  const width = layer.sensorStrokeWidth && layer.sensorStrokeWidth > 0 ? layer.sensorStrokeWidth : 1;
  return setSensorStyle(layer, { strokeColor: color, strokeWidth: width });
}

export function rangeSignature(attr: ColorAttr, rowCount: number, revision: number): string {
  return `${attr}|${rowCount}|${revision}`;
}

// Reads a point layer's colour range when its signature changed; a reply
// that arrives after the signature moved on again is dropped.
export async function ensureRange(layer: LayerDto): Promise<void> {
  const s = app.get();
  const sig = rangeSignature(s.sensorColorAttr, layer.rowCount, s.dataRevisions[layer.id] ?? 0);
  if (s.layerDataRange[layer.id]?.sig === sig) return;
  app.set((st) => ({ layerDataRange: { ...st.layerDataRange, [layer.id]: { sig } } }));
  try {
    const r = await cmd.layerValueQuantiles(layer.id, [0, 1], s.sensorColorAttr);
    const now = app.get();
    const current = now.layers.find((l) => l.id === layer.id);
    const nowSig = rangeSignature(
      now.sensorColorAttr,
      current?.rowCount ?? -1,
      now.dataRevisions[layer.id] ?? 0,
    );
    if (nowSig !== sig) return;
    app.set((st) => ({ layerDataRange: { ...st.layerDataRange, [layer.id]: { sig, range: r } } }));
  } catch (e) {
    showError(e);
  }
}

export async function zoomToLayer(layer: LayerDto): Promise<void> {
  try {
    const bbox = await cmd.layerBbox(layer.id);
    if (bbox) {
      app.set((s) => ({
        zoomRequest: { layerId: layer.id, seq: (s.zoomRequest?.seq ?? 0) + 1, bbox },
      }));
    }
  } catch (e) {
    showError(e);
  }
}

export function setOpacity(layerId: number, opacity: number): void {
  app.set((s) => ({ layerOpacity: { ...s.layerOpacity, [layerId]: opacity } }));
}
