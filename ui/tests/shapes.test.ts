// @vitest-environment jsdom
// The shape editor, the plume listing and the leak placing against a fake
// command channel and a stand-in drawing tool: the calls each step sends,
// the shapes' identifiers, the texts shown.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errorStore } from "../src/state/errors";
import { layerStore, viewOf } from "../src/state/layers";
import { onLeavingProject, projectStore } from "../src/state/project-scope";
import { closeProject } from "../src/state/projects";
import type { Rings } from "../src/shapes/commands";
import {
  editorStore,
  ShapeEditor,
  toolbarTexts,
  toolStyleFor,
  type DrawTool,
  type ToolEvents,
  type ToolMode,
  type ToolShape,
  type ToolStyle,
} from "../src/shapes/editor";
import {
  decideLeakClick,
  nearestLeak,
  placeClick,
  placerStore,
  startPlacing,
  stopPlacing,
  type LeakClick,
} from "../src/shapes/leaks";
import { installShapeEditing } from "../src/shapes/editing";
import { closeRing, isToolId, shapeId, uuidV4 } from "../src/shapes/outlines";
import { loadPlumeListing, plumeEntryTexts, plumeStore } from "../src/shapes/plumes";
import { setTransport } from "../src/transport";
import type { PlumeFeatureDto } from "../src/shapes/commands";
import { appError, FakeTransport } from "./fake-transport";
import { layer } from "./layer-fixture";

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
};

// The drawing tool as the editor sees it: shapes by id, the mode, what
// was selected, removed and restyled.
class FakeTool implements DrawTool {
  shapes = new Map<string, Rings>();
  mode: ToolMode | null = null;
  selected: string | null = null;
  styles: ToolStyle[] = [];
  stopped = false;
  refuse = new Set<string>();
  constructor(public events: ToolEvents) {}
  add(shapes: ToolShape[]): string[] {
    const refused: string[] = [];
    for (const s of shapes) {
      if (this.refuse.has(s.id)) refused.push(s.id);
      else this.shapes.set(s.id, s.rings);
    }
    return refused;
  }
  remove(id: string) {
    this.shapes.delete(id);
  }
  rings(id: string) {
    return this.shapes.get(id) ?? null;
  }
  setMode(m: ToolMode) {
    this.mode = m;
  }
  select(id: string) {
    this.selected = id;
    this.events.select(id);
  }
  setStyle(s: ToolStyle) {
    this.styles.push(s);
  }
  stop() {
    this.stopped = true;
  }
  // The user finishes a drawing of `rings` under a new id.
  draw(id: string, rings: Rings) {
    this.shapes.set(id, rings);
    this.events.finish(id, true);
  }
  // The user moves shape `id` to `rings`.
  edit(id: string, rings: Rings) {
    this.shapes.set(id, rings);
    this.events.finish(id, false);
  }
}

let fake: FakeTransport;
let tool: FakeTool;
let editor: ShapeEditor;

const TRI: Rings = [
  [
    [24.1, 56.9],
    [24.2, 56.9],
    [24.2, 57.0],
    [24.1, 56.9],
  ],
];
const HOLE = [
  [24.15, 56.92],
  [24.16, 56.92],
  [24.16, 56.93],
  [24.15, 56.92],
] as [number, number][];

function plume(idx: number, extra: Partial<PlumeFeatureDto> = {}): PlumeFeatureDto {
  return {
    idx,
    name: null,
    vertices: TRI[0],
    flowRateKgPerHour: null,
    flowRateMeanKgPerHour: null,
    flowRateMinKgPerHour: null,
    flowRateMaxKgPerHour: null,
    flowRateSpreadPct: null,
    ...extra,
  };
}

function backend(handlers: FakeTransport["handlers"]) {
  let next = 10;
  fake = new FakeTransport({
    analytics_event: () => null,
    layer_list: () => layerStore.get().layers,
    layer_files: () => [],
    layer_value_quantiles: () => null,
    plume_add: () => next++,
    boundary_add: () => next++,
    plume_update: () => null,
    boundary_update: () => null,
    plume_delete: () => null,
    boundary_delete: () => null,
    plume_reset_derived: () => null,
    layer_plumes_indexed: () => [],
    layer_boundaries_indexed: () => [],
    ...handlers,
  });
  setTransport(fake);
}

beforeEach(() => {
  projectStore.set({ project: "/p" });
  layerStore.set({ layers: [], views: {}, editingLayerId: null });
  errorStore.set({ error: null });
  editor = new ShapeEditor(async (events) => (tool = new FakeTool(events)));
});
afterEach(async () => {
  await editor.stop();
  stopPlacing();
  setTransport(null);
  vi.restoreAllMocks();
});

const names = () => fake.calls.map((c) => c.cmd).filter((c) => c !== "analytics_event");

describe("shape identifiers and rings", () => {
  it("names listed shapes by kind, layer and idx", () => {
    expect(shapeId("plumes", 7, 0)).toBe("plume-7-0");
    expect(shapeId("boundaries", 12, 3)).toBe("boundary-12-3");
  });

  it.each([
    ["open triangle gains its first point", [[0, 0], [1, 0], [1, 1]], [[0, 0], [1, 0], [1, 1], [0, 0]]],
    ["closed ring unchanged", [[0, 0], [1, 0], [1, 1], [0, 0]], [[0, 0], [1, 0], [1, 1], [0, 0]]],
    ["differs in latitude only", [[0, 0], [1, 0], [0, 1e-9]], [[0, 0], [1, 0], [0, 1e-9], [0, 0]]],
  ])("closeRing: %s", (_, ring, want) => {
    expect(closeRing(ring as [number, number][])).toEqual(want);
  });

  it("makes UUID version-4 identifiers that the tool accepts, and accepts listed ones", () => {
    const ids = new Set(Array.from({ length: 50 }, uuidV4));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    for (const id of [...ids].slice(0, 3)) expect(isToolId(id)).toBe(true);
    expect(isToolId("plume-3-0")).toBe(true);
    expect(isToolId("boundary-12-7")).toBe(true);
    for (const bad of ["plume-x-1", "", 5, "td-1", "boundary-1"]) expect(isToolId(bad)).toBe(false);
  });

  it.each([
    ["boundaries", "select", "+ Add polygon", "Click a polygon to select it. Drag vertices to move; drag midpoints to insert a new vertex. Press Delete to remove the selected polygon."],
    ["plumes", "select", "+ Add plume", "Click a plume to select it. Drag vertices to move; drag midpoints to insert a new vertex. Press Delete to remove the selected plume."],
    ["plumes", "draw", "Cancel", "Click to add vertices. Click the first vertex (or double-click) to finish."],
    ["boundaries", "draw", "Cancel", "Click to add vertices. Click the first vertex (or double-click) to finish."],
  ] as const)("toolbar of %s in %s mode", (kind, mode, add, hint) => {
    expect(toolbarTexts(kind, mode)).toEqual({ add, hint });
  });
});

describe("editing a boundaries layer", () => {
  it("loads the listing: closes rings, skips short ones, starts in selection", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const b = layer("boundaries", "Site", { boundaryColorIdx: 2, boundaryLineWidth: 4, boundaryFillEnabled: false });
    layerStore.set({ layers: [b] });
    backend({
      layer_boundaries_indexed: () => [
        { idx: 0, name: "North", rings: [TRI[0].slice(0, 3), HOLE.slice(0, 3)] },
        { idx: 2, name: null, rings: [] },
        { idx: 4, name: null, rings: [TRI[0], [[0, 0], [1, 1]]] },
        { idx: 5, name: null, rings: TRI },
      ],
    });
    await editor.start(b.id, "boundaries");
    expect([...tool.shapes.keys()]).toEqual([`boundary-${b.id}-0`, `boundary-${b.id}-5`]);
    // The tool holds outer rings; the hole goes back with the edited outline.
    expect(tool.shapes.get(`boundary-${b.id}-0`)).toEqual([TRI[0]]);
    expect(warn).toHaveBeenCalledTimes(2);
    expect(editorStore.get()).toMatchObject({ layerId: b.id, kind: "boundaries", status: "ready", mode: "select" });
    expect(tool.mode).toBe("select");
    expect(toolStyleFor(b.id)).toEqual({ color: "#dc2626", width: 4, fillOpacity: 0 });
    const moved = TRI[0].map(([x, y]) => [x, y + 0.001] as [number, number]);
    tool.edit(`boundary-${b.id}-0`, [moved]);
    await flush();
    expect(fake.sent("boundary_update")).toEqual([{ layerId: b.id, idx: 0, name: "North", rings: [moved, HOLE] }]);
  });

  it("adds a drawing closed and without name, then updates it by its idx", async () => {
    const b = layer("boundaries", "Site");
    layerStore.set({ layers: [b] });
    backend({ boundary_add: () => 3 });
    await editor.start(b.id, "boundaries");
    editor.toggleDrawing();
    expect(tool.mode).toBe("draw");
    tool.draw("new-1", [TRI[0].slice(0, 3)]);
    await flush();
    expect(tool.mode).toBe("select");
    expect(fake.sent("boundary_add")).toEqual([{ layerId: b.id, name: null, rings: TRI }]);
    expect(names()).toContain("layer_list");
    expect(viewOf(layerStore.get(), b.id).revision).toBe(1);

    tool.edit("new-1", TRI);
    await flush();
    expect(fake.sent("boundary_update")).toEqual([{ layerId: b.id, idx: 3, name: null, rings: TRI }]);
    expect(viewOf(layerStore.get(), b.id).revision).toBe(2);
  });

  it("keeps a listed boundary's name and sends only the polygon it edits", async () => {
    const b = layer("boundaries", "Site");
    layerStore.set({ layers: [b] });
    // An imported multi-polygon lists its first polygon; the backend keeps the rest.
    backend({ layer_boundaries_indexed: () => [{ idx: 4, name: "Tank farm", rings: [TRI[0]] }] });
    await editor.start(b.id, "boundaries");
    const moved: Rings = [TRI[0].map(([x, y]) => [x + 0.01, y] as [number, number])];
    tool.edit(`boundary-${b.id}-4`, moved);
    await flush();
    expect(fake.sent("boundary_update")).toEqual([{ layerId: b.id, idx: 4, name: "Tank farm", rings: moved }]);
  });

  it("deletes the selected shape from the backend and the tool; a refused delete keeps it", async () => {
    const b = layer("boundaries", "Site");
    layerStore.set({ layers: [b] });
    let fail = true;
    backend({
      layer_boundaries_indexed: () => [{ idx: 1, name: null, rings: TRI }],
      boundary_delete: () => {
        if (fail) throw appError("Core", "core: boom");
        return null;
      },
    });
    await editor.start(b.id, "boundaries", 1);
    const id = `boundary-${b.id}-1`;
    expect(tool.selected).toBe(id);
    expect(editorStore.get().selectedId).toBe(id);
    await editor.deleteSelected();
    expect(tool.shapes.has(id)).toBe(true);
    expect(errorStore.get().error?.message).toBe("core: boom");
    fail = false;
    await editor.deleteSelected();
    expect(fake.sent("boundary_delete")).toEqual([
      { layerId: b.id, idx: 1 },
      { layerId: b.id, idx: 1 },
    ]);
    expect(tool.shapes.has(id)).toBe(false);
    expect(editorStore.get().selectedId).toBe(null);
  });

  it("restyles the tool when the layer's style changes while editing", async () => {
    const b = layer("boundaries", "Site");
    layerStore.set({ layers: [b] });
    backend({});
    await editor.start(b.id, "boundaries");
    editor.restyle();
    expect(tool.styles).toEqual([]);
    layerStore.set({ layers: [{ ...b, boundaryColorIdx: 3 }] });
    editor.restyle();
    expect(tool.styles).toEqual([{ color: "#15803d", width: 2, fillOpacity: 0.3 }]);
  });
});

describe("editing a plumes layer", () => {
  it("adds with the outer ring, updates with the listed name, clears edited results once at the end", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const p = layer("plumes", "Plumes 1");
    layerStore.set({ layers: [p] });
    backend({
      layer_plumes_indexed: () => [plume(0, { name: "Stack A" }), plume(1, { vertices: TRI[0].slice(0, 2) }), plume(2)],
      plume_add: () => 3,
    });
    await editor.start(p.id, "plumes");
    expect([...tool.shapes.keys()]).toEqual([`plume-${p.id}-0`, `plume-${p.id}-2`]);
    expect(warn.mock.calls[0][0]).toContain("plume 1");

    tool.draw("d-1", [TRI[0], HOLE]);
    tool.edit(`plume-${p.id}-0`, TRI);
    tool.edit(`plume-${p.id}-0`, TRI);
    tool.edit("d-1", TRI);
    await flush();
    expect(fake.sent("plume_add")).toEqual([{ layerId: p.id, name: null, vertices: TRI[0] }]);
    expect(fake.sent("plume_update")).toEqual([
      { layerId: p.id, idx: 0, name: "Stack A", vertices: TRI[0] },
      { layerId: p.id, idx: 0, name: "Stack A", vertices: TRI[0] },
      { layerId: p.id, idx: 3, name: null, vertices: TRI[0] },
    ]);
    expect(fake.sent("plume_reset_derived")).toEqual([]);
    await editor.stop();
    expect(tool.stopped).toBe(true);
    expect(fake.sent("plume_reset_derived")).toEqual([{ layerId: p.id, idxs: [0, 3] }]);
    expect(editorStore.get().status).toBe("off");
  });

  it("sends no reset when nothing was edited, and forgets a deleted shape's edits", async () => {
    const p = layer("plumes", "Plumes 1");
    layerStore.set({ layers: [p] });
    backend({ layer_plumes_indexed: () => [plume(5)] });
    await editor.start(p.id, "plumes", 5);
    tool.edit(`plume-${p.id}-5`, TRI);
    await flush();
    await editor.deleteSelected();
    expect(fake.sent("plume_delete")).toEqual([{ layerId: p.id, idx: 5 }]);
    await editor.stop();
    expect(fake.sent("plume_reset_derived")).toEqual([]);
  });

  it("keeps a drawing whose add failed without idx and retries the add at its next finish", async () => {
    const p = layer("plumes", "Plumes 1");
    layerStore.set({ layers: [p] });
    let fail = true;
    backend({
      plume_add: () => {
        if (fail) throw appError("Internal", "internal: plume polygon needs at least 3 vertices (got 2)");
        return 0;
      },
    });
    await editor.start(p.id, "plumes");
    tool.draw("d-1", TRI);
    await flush();
    expect(errorStore.get().error?.kind).toBe("Internal");
    expect(tool.shapes.has("d-1")).toBe(true);
    fail = false;
    tool.edit("d-1", TRI);
    await flush();
    expect(fake.sent("plume_add")).toHaveLength(2);
    expect(fake.sent("plume_update")).toEqual([]);
    await editor.stop();
    expect(fake.sent("plume_reset_derived")).toEqual([]);
  });

  it("switching layers ends the first layer's editing with its reset", async () => {
    const p = layer("plumes", "Plumes 1");
    const b = layer("boundaries", "Site");
    layerStore.set({ layers: [p, b] });
    backend({ layer_plumes_indexed: () => [plume(0)] });
    await editor.start(p.id, "plumes");
    const first = tool;
    tool.edit(`plume-${p.id}-0`, TRI);
    await editor.start(b.id, "boundaries");
    expect(first.stopped).toBe(true);
    expect(fake.sent("plume_reset_derived")).toEqual([{ layerId: p.id, idxs: [0] }]);
    expect(editorStore.get()).toMatchObject({ layerId: b.id, kind: "boundaries" });
  });
});

describe("editing across a project change", () => {
  it("clears no flow rates in a project opened since editing began", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const p = layer("plumes", "Plumes 1");
    layerStore.set({ layers: [p] });
    backend({ layer_plumes_indexed: () => [plume(0)] });
    await editor.start(p.id, "plumes");
    tool.edit(`plume-${p.id}-0`, TRI);
    await flush();
    projectStore.set({ project: "/other" });
    await editor.stop();
    expect(fake.sent("plume_reset_derived")).toEqual([]);
    expect(warn).toHaveBeenCalled();
  });

  it("closing the project first runs what must reach it", async () => {
    const order: string[] = [];
    backend({
      project_close: () => {
        order.push("project_close");
        return null;
      },
    });
    onLeavingProject(async () => {
      await flush();
      order.push("leaving");
    });
    await closeProject();
    expect(order).toEqual(["leaving", "project_close"]);
  });
});

describe("the layer chosen for editing", () => {
  it("is let go when it is not listed, for example after an agent deleted it", () => {
    const l = layer("leaks", "Leaks 1");
    layerStore.set({ layers: [l] });
    backend({ leak_points_list: () => [] });
    const uninstall = installShapeEditing();
    try {
      layerStore.set({ editingLayerId: l.id });
      expect(placerStore.get().layerId).toBe(l.id);
      layerStore.set({ layers: [] });
      expect(layerStore.get().editingLayerId).toBe(null);
      expect(placerStore.get().layerId).toBe(null);
      layerStore.set({ editingLayerId: 12345 });
      expect(layerStore.get().editingLayerId).toBe(null);
    } finally {
      uninstall();
    }
  });
});

describe("a drawing tool that cannot load", () => {
  it("leaves editing off with a message", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const p = layer("plumes", "Plumes 1");
    layerStore.set({ layers: [p], editingLayerId: p.id });
    backend({});
    const broken = new ShapeEditor(() => Promise.reject(new Error("Failed to fetch dynamically imported module")));
    await broken.start(p.id, "plumes");
    expect(editorStore.get().status).toBe("off");
    expect(layerStore.get().editingLayerId).toBe(null);
    expect(errorStore.get().error?.message).toBe("The drawing tool could not be loaded; shapes cannot be edited.");
    expect(names()).not.toContain("layer_plumes_indexed");
  });
});

describe("the plume listing", () => {
  it.each([
    ["no median", plume(0), 1, { num: "1", name: "Plume 1", rate: "—", stats: null }],
    ["named, median only", plume(3, { name: "Stack", flowRateKgPerHour: 1.005 }), 2, { num: "2", name: "Stack", rate: "1.00 kg/hr", stats: "median 1.00" }],
    [
      "every statistic",
      plume(0, { flowRateKgPerHour: 12.345, flowRateMeanKgPerHour: 13, flowRateMinKgPerHour: 9.5, flowRateMaxKgPerHour: 15.25, flowRateSpreadPct: 42.6 }),
      3,
      { num: "3", name: "Plume 3", rate: "12.35 kg/hr", stats: "median 12.35 · mean 13.00 · spread 43% (9.50–15.25)" },
    ],
    [
      "spread without maximum",
      plume(0, { flowRateKgPerHour: 2, flowRateMinKgPerHour: 1, flowRateSpreadPct: 5 }),
      1,
      { num: "1", name: "Plume 1", rate: "2.00 kg/hr", stats: "median 2.00" },
    ],
  ])("%s", (_, p, pos, want) => {
    expect(plumeEntryTexts(p, pos)).toEqual(want);
  });

  it("reads once per revision and drops an answer older than the one kept", async () => {
    let answer: PlumeFeatureDto[] = [plume(0)];
    const resolvers: ((v: PlumeFeatureDto[]) => void)[] = [];
    backend({ layer_plumes_indexed: () => new Promise<PlumeFeatureDto[]>((r) => resolvers.push(r)) });
    const older = loadPlumeListing(9, 1);
    const newer = loadPlumeListing(9, 2);
    resolvers[1]([plume(0), plume(1)]);
    await newer;
    resolvers[0](answer);
    await older;
    expect(plumeStore.get().listings[9]).toEqual({ revision: 2, list: [plume(0), plume(1)] });
    await loadPlumeListing(9, 2);
    expect(fake.sent("layer_plumes_indexed")).toHaveLength(2);
    answer = [];
  });
});

describe("placing leaks", () => {
  const click = (c: Partial<LeakClick>): LeakClick => ({ nearest: null, hitsOwnPoint: false, sensorPoint: null, ...c });
  it.each([
    ["nothing under the click", click({}), null],
    ["leak within 12 px", click({ nearest: { idx: 4, px: 12 }, sensorPoint: { lon: 1, lat: 2, value: 3 } }), { type: "remove", idx: 4 }],
    ["leak farther, own point hit", click({ nearest: { idx: 4, px: 40 }, hitsOwnPoint: true }), { type: "remove", idx: 4 }],
    ["leak farther, sensor point", click({ nearest: { idx: 4, px: 12.5 }, sensorPoint: { lon: 1, lat: 2, value: 3.5 } }), { type: "add", lat: 2, lon: 1, value: 3.5 }],
    ["sensor point without value", click({ sensorPoint: { lon: 1, lat: 2, value: null } }), { type: "add", lat: 2, lon: 1, value: null }],
    ["sensor point with text value", click({ sensorPoint: { lon: 1, lat: 2, value: "7" } }), { type: "add", lat: 2, lon: 1, value: null }],
    ["sensor point with NaN", click({ sensorPoint: { lon: 1, lat: 2, value: NaN } }), { type: "add", lat: 2, lon: 1, value: null }],
    ["own point hit, no leak listed", click({ hitsOwnPoint: true }), null],
  ])("%s", (_, c, want) => {
    expect(decideLeakClick(c)).toEqual(want);
  });

  it("finds the nearest leak in screen pixels", () => {
    const leaks = [
      { idx: 0, lat: 0, lon: 0, value: null },
      { idx: 7, lat: 0, lon: 10, value: 1 },
    ];
    const project = (lon: number, lat: number) => ({ x: lon * 2, y: lat * 2 });
    expect(nearestLeak(leaks, project, 17, 0)).toEqual({ idx: 7, px: 3 });
    expect(nearestLeak([], project, 0, 0)).toBe(null);
  });

  it("lists once, adds on a sensor point, removes a clicked leak, and refreshes the layer", async () => {
    const l = layer("leaks", "Leaks 1");
    layerStore.set({ layers: [l] });
    backend({
      leak_points_list: () => [{ idx: 0, lat: 56.9, lon: 24.1, value: null }],
      leak_point_add: () => 1,
      leak_point_remove: () => null,
    });
    await startPlacing(l.id);
    expect(placerStore.get().leaks).toHaveLength(1);
    await placeClick(() => click({ nearest: { idx: 0, px: 80 }, sensorPoint: { lon: 24.3, lat: 57, value: 812.5 } }));
    expect(fake.sent("leak_point_add")).toEqual([{ layerId: l.id, lat: 57, lon: 24.3, value: 812.5, altitude: null }]);
    expect(placerStore.get().leaks.map((x) => x.idx)).toEqual([0, 1]);
    await placeClick((leaks) => click({ nearest: { idx: leaks[0].idx, px: 3 } }));
    expect(fake.sent("leak_point_remove")).toEqual([{ layerId: l.id, idx: 0 }]);
    expect(placerStore.get().leaks.map((x) => x.idx)).toEqual([1]);
    expect(viewOf(layerStore.get(), l.id).revision).toBe(2);
    for (const c of ["layer_list", "layer_files", "layer_value_quantiles"]) expect(names()).toContain(c);
    expect(fake.sent("leak_points_list")).toHaveLength(1);
  });

  it("a click on nothing sends nothing; a failed add leaves the list as it was", async () => {
    const l = layer("leaks", "Leaks 1");
    layerStore.set({ layers: [l] });
    backend({
      leak_points_list: () => [],
      leak_point_add: () => {
        throw appError("Internal", "internal: leak_point_add: layer 1 is Sensor, expected leaks");
      },
    });
    await startPlacing(l.id);
    await placeClick(() => click({}));
    expect(fake.sent("leak_point_add")).toEqual([]);
    await placeClick(() => click({ sensorPoint: { lon: 1, lat: 2, value: 3 } }));
    expect(errorStore.get().error?.kind).toBe("Internal");
    expect(placerStore.get().leaks).toEqual([]);
    expect(viewOf(layerStore.get(), l.id).revision).toBe(0);
  });
});
