// The shape editor of Boundaries and Plumes layers: one layer edited at a
// time, its shapes loaded into the polygon drawing tool, every finished
// drawing or edit stored through the backend, and, on a Plumes layer, the
// flow-rate results of every edited shape cleared when editing ends.
//
// The tool itself (terra-draw on the map) sits behind `DrawTool` and is
// made by a factory, so that this module runs without a map in tests and
// the tool's code is loaded only when editing starts.
import { PALETTE } from "../logic";
import { Store } from "../store";
import { showError, showNotice } from "../state/errors";
import { bumpRevision, layerById, layerStore, refreshLayers, viewOf } from "../state/layers";
import { projectStore } from "../state/project-scope";
import { shapeCmd, type Position, type Rings } from "./commands";
import { boundaryShapes, closeRing, plumeShapes, type ShapeKind } from "./outlines";

export type ToolMode = "select" | "draw";

export interface ToolStyle {
  color: string;
  width: number;
  fillOpacity: number;
}

export interface ToolShape {
  id: string;
  rings: Rings;
}

// The polygon drawing tool as the editor drives it.
export interface DrawTool {
  // Shapes the tool refuses are returned by id.
  add(shapes: ToolShape[]): string[];
  remove(id: string): void;
  // The shape's rings as the tool holds them now; null for an unknown id.
  rings(id: string): Rings | null;
  setMode(mode: ToolMode): void;
  select(id: string): void;
  setStyle(style: ToolStyle): void;
  stop(): void;
}

export interface ToolEvents {
  // A shape was drawn (drawn true) or an existing one edited.
  finish(id: string, drawn: boolean): void;
  select(id: string): void;
}

// Loads and starts the tool; rejects when it cannot.
export type ToolFactory = (events: ToolEvents, style: ToolStyle) => Promise<DrawTool>;

export interface EditorState {
  layerId: number | null;
  kind: ShapeKind | null;
  // "loading" until the tool runs and the layer's shapes are in it.
  status: "off" | "loading" | "ready";
  mode: ToolMode;
  selectedId: string | null;
}

const OFF: EditorState = { layerId: null, kind: null, status: "off", mode: "select", selectedId: null };

export const editorStore = new Store<EditorState>(OFF);

export function toolbarTexts(kind: ShapeKind, mode: ToolMode) {
  const noun = kind === "plumes" ? "plume" : "polygon";
  return {
    add: mode === "draw" ? "Cancel" : kind === "plumes" ? "+ Add plume" : "+ Add polygon",
    hint:
      mode === "draw"
        ? "Click to add vertices. Click the first vertex (or double-click) to finish."
        : `Click a ${noun} to select it. Drag vertices to move; drag midpoints to insert a new vertex. Press Delete to remove the selected ${noun}.`,
  };
}

// The tool draws in the layer's colour and width; a Boundaries layer with
// its fill switched off is not filled.
export function toolStyleFor(layerId: number): ToolStyle | null {
  const layer = layerById(layerId);
  if (!layer) return null;
  const pick = (i: number) => PALETTE[((i % 9) + 9) % 9].color;
  if (layer.kind === "plumes") {
    const v = viewOf(layerStore.get(), layerId);
    return { color: pick(v.plumeColorIdx), width: v.plumeLineWidth, fillOpacity: 0.3 };
  }
  return {
    color: pick(layer.boundaryColorIdx ?? 1),
    width: layer.boundaryLineWidth ?? 2,
    fillOpacity: layer.boundaryFillEnabled === false ? 0 : 0.3,
  };
}

function sameStyle(a: ToolStyle | null, b: ToolStyle | null): boolean {
  return a !== null && b !== null && a.color === b.color && a.width === b.width && a.fillOpacity === b.fillOpacity;
}

// What the page knows of a shape in the tool: its stored idx (null until
// an add succeeded), the name it was listed with, and its holes. The tool
// edits outer rings only (it refuses polygons with holes), so a listed
// boundary's holes are kept here and sent back with its edited outline.
interface Known {
  idx: number | null;
  name: string | null;
  holes: Position[][];
}

// One layer's editing, from start to stop.
class Session {
  tool: DrawTool | null = null;
  readonly known = new Map<string, Known>();
  // Plume idxs whose outline changed: their flow rates are cleared at the end.
  readonly edited = new Set<number>();
  stopped = false;
  style: ToolStyle | null = null;
  // Backend calls run one after another, so an edit that follows a
  // drawing finds the idx its add returned.
  private queue: Promise<void> = Promise.resolve();

  // The project the layer belongs to.
  readonly project = projectStore.get().project;

  constructor(
    readonly layerId: number,
    readonly kind: ShapeKind,
  ) {}

  run(step: () => Promise<void>): Promise<void> {
    this.queue = this.queue.then(step, step);
    return this.queue;
  }
}

export class ShapeEditor {
  private session: Session | null = null;
  // The end of the last editing, until its calls are done.
  private ending: Promise<void> = Promise.resolve();

  constructor(private readonly factory: ToolFactory) {}

  // Starts editing a Boundaries or Plumes layer, ending any other editing
  // first; `selectIdx` is the shape to select once loaded.
  async start(layerId: number, kind: ShapeKind, selectIdx?: number): Promise<void> {
    await this.stop();
    const s = new Session(layerId, kind);
    this.session = s;
    editorStore.set({ ...OFF, layerId, kind, status: "loading" });
    s.style = toolStyleFor(layerId) ?? { color: PALETTE[1].color, width: 2, fillOpacity: 0.3 };
    let tool: DrawTool;
    try {
      tool = await this.factory(
        { finish: (id, drawn) => void this.finished(s, id, drawn), select: (id) => this.selected(s, id) },
        s.style,
      );
    } catch (e) {
      if (this.session !== s) return;
      this.session = null;
      editorStore.set(OFF);
      console.warn(`drawing tool failed to start: ${String(e)}`);
      showNotice({ kind: "Editor", message: "The drawing tool could not be loaded; shapes cannot be edited." });
      leaveEditing(layerId);
      return;
    }
    if (this.session !== s) {
      tool.stop();
      return;
    }
    s.tool = tool;
    await this.load(s);
    if (this.session !== s) return;
    tool.setMode("select");
    editorStore.set({ status: "ready", mode: "select" });
    if (selectIdx !== undefined) {
      const id = [...s.known].find(([, k]) => k.idx === selectIdx)?.[0];
      if (id) {
        tool.select(id);
        editorStore.set({ selectedId: id });
      }
    }
  }

  // Ends editing: the tool stops, and on a Plumes layer every edited
  // shape's flow-rate results are cleared in one call once the pending
  // calls are done; never in a project opened since. Resolves once that
  // call is done (also when called again meanwhile).
  stop(): Promise<void> {
    const s = this.session;
    if (!s) return this.ending;
    this.session = null;
    s.stopped = true;
    s.tool?.stop();
    editorStore.set(OFF);
    this.ending = s.run(async () => {
      if (s.kind !== "plumes" || s.edited.size === 0) return;
      if (projectStore.get().project !== s.project) {
        console.warn(`flow rates of edited plumes of layer ${s.layerId} not cleared: the project changed`);
        return;
      }
      try {
        await shapeCmd.plumeResetDerived(s.layerId, [...s.edited]);
        bumpRevision(s.layerId);
      } catch (e) {
        showError(e);
      }
    });
    return this.ending;
  }

  // "+ Add …" and its "Cancel".
  toggleDrawing(): void {
    const s = this.session;
    if (!s?.tool) return;
    const mode: ToolMode = editorStore.get().mode === "draw" ? "select" : "draw";
    s.tool.setMode(mode);
    editorStore.set({ mode, selectedId: mode === "draw" ? null : editorStore.get().selectedId });
  }

  // "Delete" and the Delete key: the selected shape goes from the backend,
  // then from the tool. A shape never stored is only taken from the tool.
  deleteSelected(): Promise<void> {
    const s = this.session;
    const id = editorStore.get().selectedId;
    if (!s?.tool || !id || editorStore.get().mode !== "select") return Promise.resolve();
    return s.run(async () => {
      const known = s.known.get(id);
      try {
        if (known && known.idx !== null) {
          if (s.kind === "plumes") await shapeCmd.plumeDelete(s.layerId, known.idx);
          else await shapeCmd.boundaryDelete(s.layerId, known.idx);
          s.edited.delete(known.idx);
        }
      } catch (e) {
        showError(e);
        return;
      }
      s.known.delete(id);
      if (!s.stopped) s.tool?.remove(id);
      if (this.session === s && editorStore.get().selectedId === id) editorStore.set({ selectedId: null });
      if (known && known.idx !== null) {
        bumpRevision(s.layerId);
        await refreshLayers();
      }
    });
  }

  // Follows a change of the layer's style while editing.
  restyle(): void {
    const s = this.session;
    if (!s?.tool) return;
    const style = toolStyleFor(s.layerId);
    if (style && !sameStyle(style, s.style)) {
      s.style = style;
      s.tool.setStyle(style);
    }
  }

  private async load(s: Session): Promise<void> {
    let shapes;
    try {
      shapes =
        s.kind === "plumes"
          ? plumeShapes(s.layerId, await shapeCmd.plumesIndexed(s.layerId))
          : boundaryShapes(s.layerId, await shapeCmd.boundariesIndexed(s.layerId));
    } catch (e) {
      showError(e);
      return;
    }
    if (s.stopped || !s.tool) return;
    for (const sh of shapes) s.known.set(sh.id, { idx: sh.idx, name: sh.name, holes: sh.rings.slice(1) });
    const refused = s.tool.add(shapes.map((sh) => ({ id: sh.id, rings: [sh.rings[0]] })));
    for (const id of refused) {
      console.warn(`shape ${id} was refused by the drawing tool; not editable`);
      s.known.delete(id);
    }
  }

  private selected(s: Session, id: string): void {
    if (this.session === s) editorStore.set({ selectedId: id });
  }

  private finished(s: Session, id: string, drawn: boolean): Promise<void> {
    if (drawn && this.session === s && s.tool) {
      s.tool.setMode("select");
      editorStore.set({ mode: "select" });
    }
    return s.run(() => this.store(s, id));
  }

  // Stores a finished shape: an add for one without idx (a failed add is
  // retried at its next finish), else an update that keeps the listed
  // name, so that editing an outline does not lose the shape's name, and a
  // boundary's holes.
  private async store(s: Session, id: string): Promise<void> {
    const rings = s.tool?.rings(id);
    if (!rings || rings.length === 0) return;
    const outer = closeRing(rings[0]);
    const known = s.known.get(id) ?? { idx: null, name: null, holes: [] };
    try {
      if (known.idx === null) {
        const idx =
          s.kind === "plumes"
            ? await shapeCmd.plumeAdd(s.layerId, null, outer)
            : await shapeCmd.boundaryAdd(s.layerId, null, [outer, ...known.holes]);
        s.known.set(id, { ...known, idx });
        bumpRevision(s.layerId);
        await refreshLayers();
      } else {
        if (s.kind === "plumes") {
          await shapeCmd.plumeUpdate(s.layerId, known.idx, known.name, outer);
          s.edited.add(known.idx);
        } else {
          await shapeCmd.boundaryUpdate(s.layerId, known.idx, known.name, [outer, ...known.holes]);
        }
        bumpRevision(s.layerId);
      }
    } catch (e) {
      if (known.idx === null) s.known.set(id, known);
      showError(e);
    }
  }
}

// Clears the page's editing choice when it still names `layerId`.
function leaveEditing(layerId: number): void {
  if (layerStore.get().editingLayerId === layerId) layerStore.set({ editingLayerId: null });
}
