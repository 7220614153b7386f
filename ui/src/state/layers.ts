// What the page knows of the open project's layers: the backend's list, one
// record of the page's own facts per layer (its files and their selection,
// opacity, labels, data revision and colour range, the plume styles that
// only the page keeps), the layer whose shapes are being edited, and the
// reads that fill them.
import { cmd, type LayerDto, type SourceFileDto } from "../commands";
import { pruneSelection } from "../logic";
import { Store } from "../store";
import { showError } from "./errors";
import { mapStore, type ColorAttr } from "./map";
import { projectScoped, projectStore } from "./project-scope";

export interface ValueRange {
  min: number | null;
  max: number | null;
}

export interface RangeEntry {
  // rangeSignature of the read this entry belongs to
  sig: string;
  // undefined while being read; null when the layer has no values
  range?: ValueRange | null;
}

// The page's own facts about one layer, beside the backend's record of it.
export interface LayerView {
  // The layer's source files; undefined until first read.
  files?: SourceFileDto[];
  // A point layer's shown files by index; undefined: every file.
  selection?: number[];
  // The file line clicked last: where a shift-click range starts.
  lastClickedFile?: number;
  // 0 to 1.
  opacity: number;
  labelsShown: boolean;
  // Raised whenever the layer's rows change, so that what was read from
  // them is read again.
  revision: number;
  // A point layer's colour range.
  range?: RangeEntry;
  // Plume styles the page keeps itself: palette index, width in px.
  plumeColorIdx: number;
  plumeLineWidth: number;
}

// The record of a layer the page has no facts about yet.
export const NEW_VIEW: LayerView = Object.freeze({
  opacity: 1,
  labelsShown: false,
  revision: 0,
  plumeColorIdx: 4,
  plumeLineWidth: 2,
});

export interface LayersState {
  // As the backend last listed them.
  layers: LayerDto[];
  // By layer id.
  views: Record<number, LayerView>;
  // The layer whose shapes (boundaries, plumes, leaks) the map edits.
  editingLayerId: number | null;
  // The panel's reload of the list runs.
  refreshing: boolean;
}

export const layerStore = projectScoped(
  new Store<LayersState>({ layers: [], views: {}, editingLayerId: null, refreshing: false }),
  () => ({ layers: [], views: {}, editingLayerId: null }),
);

// Stable for an unchanged store, as selectors must be.
export function viewOf(s: LayersState, layerId: number): LayerView {
  return s.views[layerId] ?? NEW_VIEW;
}

export function patchView(
  layerId: number,
  change: Partial<LayerView> | ((v: LayerView) => Partial<LayerView>),
): void {
  layerStore.set((s) => {
    const view = viewOf(s, layerId);
    const patch = typeof change === "function" ? change(view) : change;
    return { views: { ...s.views, [layerId]: { ...view, ...patch } } };
  });
}

export function layerById(id: number): LayerDto | undefined {
  return layerStore.get().layers.find((l) => l.id === id);
}

// --- Reading from the backend ---------------------------------------------------

// Reads the list, and each listed layer's labels as the backend keeps
// them; failures to the caller.
export async function loadLayers(): Promise<void> {
  const layers = await cmd.layerList();
  layerStore.set((s) => {
    const views = { ...s.views };
    for (const l of layers) views[l.id] = { ...viewOf(s, l.id), labelsShown: l.annotationVisible === true };
    return { layers, views };
  });
}

export async function refreshLayers(): Promise<void> {
  if (projectStore.get().project === null) return;
  try {
    await loadLayers();
  } catch (e) {
    showError(e);
  }
}

// The panel's "↻": a second press while it runs does nothing.
export async function reloadLayerList(): Promise<void> {
  if (layerStore.get().refreshing) return;
  layerStore.set({ refreshing: true });
  try {
    await refreshLayers();
  } finally {
    layerStore.set({ refreshing: false });
  }
}

// Reads a layer's files; selected indexes whose file went are dropped.
export async function refreshFiles(layerId: number): Promise<void> {
  try {
    const files = await cmd.layerFiles(layerId);
    patchView(layerId, (v) => ({ files, selection: pruneSelection(files, v.selection) }));
  } catch (e) {
    showError(e);
  }
}

export function bumpRevision(layerId: number): void {
  patchView(layerId, (v) => ({ revision: v.revision + 1 }));
}

export function rangeSignature(attr: ColorAttr, rowCount: number, revision: number): string {
  return `${attr}|${rowCount}|${revision}`;
}

// Reads a point layer's colour range when its signature changed; a reply
// that arrives after the signature moved on again is dropped.
export async function ensureRange(layer: LayerDto): Promise<void> {
  const attr = mapStore.get().sensorColorAttr;
  const view = viewOf(layerStore.get(), layer.id);
  const sig = rangeSignature(attr, layer.rowCount, view.revision);
  if (view.range?.sig === sig) return;
  patchView(layer.id, { range: { sig } });
  try {
    const r = await cmd.layerValueQuantiles(layer.id, [0, 1], attr);
    const nowSig = rangeSignature(
      mapStore.get().sensorColorAttr,
      layerById(layer.id)?.rowCount ?? -1,
      viewOf(layerStore.get(), layer.id).revision,
    );
    if (nowSig !== sig) return;
    patchView(layer.id, { range: { sig, range: r } });
  } catch (e) {
    // Read, if without a range: the map does not wait for it.
    if (viewOf(layerStore.get(), layer.id).range?.sig === sig) patchView(layer.id, { range: { sig, range: null } });
    showError(e);
  }
}

// --- What only the page keeps -------------------------------------------------------

// The indexes an action on "the selected files" works on: the selection,
// or every file when there is none.
export function selectedFileIdxs(layerId: number): number[] {
  const v = viewOf(layerStore.get(), layerId);
  return v.selection ?? (v.files ?? []).map((f) => f.fileIdx);
}

export function setEditing(layerId: number | null): void {
  layerStore.set({ editingLayerId: layerId });
}

export function toggleEditing(layerId: number): void {
  setEditing(layerStore.get().editingLayerId === layerId ? null : layerId);
}

export function setOpacity(layerId: number, opacity: number): void {
  patchView(layerId, { opacity });
}

export function setPlumeColor(layerId: number, plumeColorIdx: number): void {
  patchView(layerId, { plumeColorIdx });
}

export function setPlumeLineWidth(layerId: number, plumeLineWidth: number): void {
  patchView(layerId, { plumeLineWidth });
}
