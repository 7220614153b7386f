// What the layers panel does to a layer through the backend: rename,
// delete, its files deleted or moved, export, visibility, labels, styles,
// and "Zoom to layer".
import { cmd, shell, type LayerDto } from "../commands";
import { reportFailure } from "../ipc";
import { isPointKind, toggleFileSelection, visibleFromSelection } from "../logic";
import { fitTo } from "../map/fit";
import { getMap } from "../map/map-instance";
import { dialogs } from "./dialogs";
import { showError } from "./errors";
import { tracker } from "./jobs";
import { confirmProjectUnchanged } from "./project-guard";
import {
  bumpRevision,
  layerById,
  layerStore,
  patchView,
  refreshFiles,
  refreshLayers,
  selectedFileIdxs,
  setEditing,
  viewOf,
} from "./layers";

export async function renameLayer(layer: LayerDto): Promise<void> {
  const answer = await dialogs.prompt({
    title: "Rename layer",
    message: "New name:",
    defaultValue: layer.name,
  });
  const name = answer?.trim() ?? "";
  if (!name || name === layer.name) return;
  if (!(await confirmProjectUnchanged())) return;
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
  if (!(await confirmProjectUnchanged())) return;
  try {
    await tracker.runForegroundOperation("Deleting layer…", () => cmd.layerDelete(layer.id));
    if (layerStore.get().editingLayerId === layer.id) setEditing(null);
  } catch (e) {
    showError(e);
  }
  await refreshLayers();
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
  if (!(await confirmProjectUnchanged())) return;
  try {
    await tracker.runForegroundOperation("Deleting files…", () =>
      cmd.layerDeleteFiles(layer.id, idxs),
    );
  } catch (e) {
    showError(e);
  }
  bumpRevision(layer.id);
  patchView(layer.id, { selection: undefined });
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
  if (!(await confirmProjectUnchanged())) return "The open project changed; nothing was moved.";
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
  patchView(srcId, { selection: undefined });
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

// --- Visibility and labels ---------------------------------------------------------

async function sendVisibility(layer: LayerDto, visible: boolean): Promise<void> {
  if (layer.visible === visible) return;
  if (!(await confirmProjectUnchanged())) return;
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
  if (isPointKind(layer.kind)) patchView(layer.id, { selection: visible ? undefined : [] });
  await sendVisibility(layer, visible);
}

// A file line's check box.
export async function clickFileCheckbox(
  layer: LayerDto,
  fileIdx: number,
  shiftKey: boolean,
): Promise<void> {
  const view = viewOf(layerStore.get(), layer.id);
  const files = view.files ?? [];
  const next = toggleFileSelection(files, view.selection, fileIdx, view.lastClickedFile ?? null, shiftKey);
  patchView(layer.id, { selection: next, lastClickedFile: fileIdx });
  if (isPointKind(layer.kind)) await sendVisibility(layer, visibleFromSelection(files, next));
}

export async function toggleLabels(layer: LayerDto): Promise<void> {
  const shown = viewOf(layerStore.get(), layer.id).labelsShown;
  if (!(await confirmProjectUnchanged())) return;
  patchView(layer.id, { labelsShown: !shown });
  try {
    await cmd.layerSetAnnotationVisible(layer.id, !shown);
  } catch (e) {
    showError(e);
  }
}

// --- Styles ----------------------------------------------------------------------------

async function styleCommand(run: () => Promise<unknown>): Promise<void> {
  if (!(await confirmProjectUnchanged())) return;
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

// "Zoom to layer" reads the layer's box and moves the map there, or shows
// why it cannot.
export async function zoomToLayer(layer: LayerDto): Promise<void> {
  try {
    const box = await cmd.layerBbox(layer.id);
    const map = getMap();
    if (map) fitTo(map, box);
  } catch (e) {
    showError(e);
  }
}
