// @vitest-environment jsdom
// The page's flows against a fake command channel: start-up loading, the
// create-layer flow, sensor batches, project opening and layer actions.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { analysesStore } from "../src/state/analyses";
import { dialogStore, type DialogRequest } from "../src/state/dialogs";
import { errorStore } from "../src/state/errors";
import { createLayerFlow } from "../src/state/ingest";
import { tracker } from "../src/state/jobs";
import { renameLayer } from "../src/state/layer-actions";
import { layerStore, setOpacity, viewOf } from "../src/state/layers";
import { mapStore } from "../src/state/map";
import { enterProject, projectStore } from "../src/state/project-scope";
import { loadState, openProjectAt } from "../src/state/projects";
import { qcStore } from "../src/state/qc";
import { setTransport } from "../src/transport";
import { appError, FakeTransport } from "./fake-transport";
import { layer } from "./logic.test";

// Answers the next shared dialog of `type` with `value`; returns the request.
async function answer(type: DialogRequest["type"], value: unknown): Promise<DialogRequest> {
  for (let i = 0; i < 50; i++) {
    const req = dialogStore.get().queue[0];
    if (req) {
      expect(req.type).toBe(type);
      (req.resolve as (v: unknown) => void)(value);
      return req;
    }
    await new Promise((r) => setTimeout(r, 0));
  }
  throw new Error(`no ${type} dialog was shown`);
}

const flush = () => new Promise((r) => setTimeout(r, 0));

let fake: FakeTransport;

function backend(handlers: FakeTransport["handlers"]) {
  fake = new FakeTransport({
    analytics_event: () => null,
    record_activity: () => null,
    layer_list: () => layerStore.get().layers,
    layer_files: () => [],
    project_active: () => projectStore.get().project,
    project_recent: () => [],
    ui_dialog_memory_get: () => null,
    prewarm_sensor_layer: () => null,
    progress_cancel: () => null,
    ...handlers,
  });
  setTransport(fake);
}

beforeEach(() => {
  projectStore.set({ project: "/p" });
  layerStore.set({ layers: [], views: {} });
  errorStore.set({ error: null });
  dialogStore.set({ queue: [] });
});
afterEach(() => setTransport(null));

const match = (name: string, sensorType: string | null = "tdlas") => ({
  name,
  layerKind: "sensor",
  primaryValue: "ch4",
  sensorType,
  source: "bundled",
  score: 10,
});

describe("create a sensor layer", () => {
  it("refuses files of different sensors before any layer exists", async () => {
    backend({
      "plugin:dialog|open": () => ["/d/a.csv", "/d/b.csv"],
      ingest_match: ({ path }) => [match(path === "/d/a.csv" ? "falcon-plus" : "sniffer-x")],
    });
    const flow = createLayerFlow("sensor");
    const prompt = await answer("prompt", "  Flight 1 ");
    expect(prompt).toMatchObject({
      title: "New SENSOR layer",
      message: "Name for the new SENSOR layer:",
      placeholder: "e.g. flight-1",
      defaultValue: "Sensor 1",
    });
    await flow;
    expect(fake.sent("layer_create")).toEqual([]);
    expect(errorStore.get().error).toEqual({
      kind: "SensorMismatch",
      message:
        "The selected files come from different sensors (falcon-plus, sniffer-x). A layer can hold data from one sensor only — load each sensor into its own layer.",
    });
  });

  it("creates the layer, stores the sensor type and ingests the files as one batch", async () => {
    const created = layer("sensor", "Flight 1");
    backend({
      "plugin:dialog|open": () => ["/d/a.csv", "/d/b.csv"],
      ingest_match: () => [match("falcon-plus", "sniffer")],
      layer_create: () => created,
      layer_set_sensor_type: () => null,
      ingest_csv: ({ path }) => ({ layerId: created.id, fileIdx: path === "/d/a.csv" ? 1 : 2, rowCount: 10, warnings: [] }),
    });
    const flow = createLayerFlow("sensor");
    await answer("prompt", "Flight 1");
    const question = await answer("sensorType", "sniffer");
    expect(question).toMatchObject({ detected: "falcon-plus", preselected: "sniffer" });
    await flow;
    expect(fake.sent("layer_create")).toEqual([{ name: "Flight 1", kind: "sensor" }]);
    expect(fake.sent("layer_set_sensor_type")).toEqual([{ layerId: created.id, sensorType: "sniffer" }]);
    expect(fake.sent("ingest_csv")).toEqual([
      { layerId: created.id, path: "/d/a.csv", templateName: "falcon-plus", prewarm: false },
      { layerId: created.id, path: "/d/b.csv", templateName: "falcon-plus", prewarm: false },
    ]);
    expect(fake.sent("prewarm_sensor_layer")).toEqual([{ layerId: created.id }]);
    expect(tracker.state.jobs.at(-1)).toMatchObject({ label: "Ingesting 2 files…", status: "done", current: 2 });
    expect(qcStore.get().qcHintSeq).toBeGreaterThan(0);
  });

  it("stops the batch on Cancel: the running file's job is cancelled and the batch ends Cancelled", async () => {
    const created = layer("sensor", "S");
    let rejectIngest!: (e: unknown) => void;
    backend({
      "plugin:dialog|open": () => ["/d/a.csv", "/d/b.csv", "/d/c.csv"],
      ingest_match: () => [match("falcon-plus")],
      layer_create: () => created,
      layer_set_sensor_type: () => null,
      ingest_csv: () => new Promise((_, reject) => (rejectIngest = reject)),
      layer_delete: () => null,
    });
    const flow = createLayerFlow("sensor");
    await answer("prompt", "S");
    await answer("sensorType", "tdlas");
    await flush();
    const batch = tracker.state.activeBatchId!;
    tracker.applyProgressEvent({ kind: "started", jobId: "job-5", label: "Ingesting a.csv", total: null });
    tracker.cancelEntry(batch);
    expect(fake.sent("progress_cancel")).toEqual([{ jobId: "job-5" }]);
    rejectIngest(appError("Cancelled", "cancelled"));
    await flow;
    expect(fake.sent("ingest_csv")).toHaveLength(1);
    expect(tracker.find(batch)).toMatchObject({ status: "failed", message: "cancelled", current: 0 });
    expect(errorStore.get().error).toBeNull(); // a cancellation is no error
    expect(fake.sent("analytics_event")).toEqual([]);
    // Nothing came in: the layer made for the files goes again.
    expect(fake.sent("layer_delete")).toEqual([{ layerId: created.id }]);
    tracker.dismissJob(batch);
  });

  it("a Cancel pressed while the file is matched starts no ingest and leaves no layer", async () => {
    const created = layer("sensor", "S");
    // The sensor-type question matches the file first; the batch's own
    // match of it is held until Cancel is pressed.
    let matches = 0;
    let matched!: (m: unknown) => void;
    backend({
      "plugin:dialog|open": () => ["/d/a.csv"],
      ingest_match: () => (++matches === 1 ? [match("falcon-plus")] : new Promise((r) => (matched = r))),
      layer_create: () => created,
      layer_set_sensor_type: () => null,
      ingest_csv: () => ({ layerId: created.id, fileIdx: 1, rowCount: 10, warnings: [] }),
      layer_delete: () => null,
    });
    const flow = createLayerFlow("sensor");
    await answer("prompt", "S");
    await answer("sensorType", "tdlas");
    await flush();
    expect(matches).toBe(2);
    const batch = tracker.state.activeBatchId!;
    tracker.cancelEntry(batch);
    matched([match("falcon-plus")]);
    await flow;
    expect(fake.sent("ingest_csv")).toEqual([]);
    expect(tracker.find(batch)).toMatchObject({ status: "failed", message: "cancelled" });
    expect(fake.sent("layer_delete")).toEqual([{ layerId: created.id }]);
    tracker.dismissJob(batch);
  });

  it("a file that fails leaves no empty layer and the batch ends with the reason", async () => {
    const created = layer("sensor", "S");
    const unreadable = appError("Format", "format: io: Permission denied (os error 13) (the templates folder /d/t)");
    backend({
      "plugin:dialog|open": () => ["/d/a.csv"],
      ingest_match: () => Promise.reject(unreadable),
      layer_create: () => created,
      layer_set_sensor_type: () => null,
      layer_delete: () => null,
    });
    const flow = createLayerFlow("sensor");
    await answer("prompt", "S");
    await answer("sensorType", "tdlas");
    await flow;
    expect(fake.sent("ingest_csv")).toEqual([]);
    expect(fake.sent("layer_delete")).toEqual([{ layerId: created.id }]);
    const batch = tracker.state.jobs.at(-1)!;
    expect(batch).toMatchObject({ label: "Ingesting 1 file…", status: "failed", message: unreadable.message });
    tracker.dismissJob(batch.jobId);
  });

  it("keeps the layer when its file went to the mapping wizard", async () => {
    const created = layer("sensor", "S");
    backend({
      layer_list: () => [created],
      "plugin:dialog|open": () => ["/d/a.csv"],
      ingest_match: () => [],
      ingest_csv_headers: () => ["a", "b"],
      ingest_suggest_match_regex: () => "a.*b",
      layer_create: () => created,
      layer_set_sensor_type: () => null,
    });
    const flow = createLayerFlow("sensor");
    await answer("prompt", "S");
    await answer("sensorType", "tdlas");
    await flow;
    expect(fake.sent("layer_delete")).toEqual([]);
    const batch = tracker.state.jobs.at(-1)!;
    expect(batch).toMatchObject({ status: "failed", message: null });
    tracker.dismissJob(batch.jobId);
  });
});

it("a new boundaries layer, declined import: the layer goes into shape editing", async () => {
  const created = layer("boundaries", "Boundary 1");
  backend({ layer_create: () => created });
  const flow = createLayerFlow("boundaries");
  await answer("prompt", "Boundary 1");
  const confirm = await answer("confirm", false);
  expect(confirm).toMatchObject({
    title: "Add boundary data",
    message: "Import boundaries from a KML/KMZ file? Choose Cancel to draw polygons manually on the map instead.",
  });
  await flow;
  expect(layerStore.get().editingLayerId).toBe(created.id);
});

it("an empty name ends the create-layer flow", async () => {
  backend({});
  const flow = createLayerFlow("plumes");
  await answer("prompt", "   ");
  await flow;
  expect(fake.calls).toEqual([]);
});

it("renaming a layer to its own name sends nothing", async () => {
  backend({ layer_rename: () => null });
  const l = layer("wind", "Mast");
  layerStore.set({ layers: [l] });
  const flow = renameLayer(l);
  expect(await answer("prompt", "Mast")).toMatchObject({ title: "Rename layer", message: "New name:", defaultValue: "Mast" });
  await flow;
  expect(fake.sent("layer_rename")).toEqual([]);
});

describe("projects", () => {
  it("loads preferences, the open project, recent projects, layers and dialog memory in order", async () => {
    projectStore.set({ project: null });
    const l = layer("leaks", "Leaks 1", { annotationVisible: true });
    backend({
      ui_prefs_get: () => JSON.stringify({ basemapId: "satellite", is3D: "yes" }),
      project_active: () => "/surveys/a",
      project_recent: () => [{ path: "/surveys/a", lastOpenedMs: 5 }],
      layer_list: () => [l],
      ui_dialog_memory_get: () => JSON.stringify({ leak: { thresholdPpmM: 300 } }),
    });
    await loadState();
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      "ui_prefs_get",
      "project_active",
      "project_recent",
      "layer_list",
      "ui_dialog_memory_get",
    ]);
    expect(projectStore.get()).toMatchObject({ project: "/surveys/a" });
    expect(mapStore.get()).toMatchObject({ basemapId: "satellite", is3D: false });
    expect(viewOf(layerStore.get(), l.id).labelsShown).toBe(true);
    expect(analysesStore.get().dialogMemory).toMatchObject({ leak: { thresholdPpmM: 300 }, wind: null });
  });

  it("a failed state load becomes the page's error", async () => {
    backend({
      ui_prefs_get: () => null,
      project_active: () => null,
      project_recent: () => {
        throw "Command project_recent not found";
      },
    });
    await loadState();
    expect(errorStore.get().error).toEqual({ kind: "Unknown", message: "Command project_recent not found" });
    expect(fake.sent("analytics_event")).toEqual([
      { name: "error", props: { error: "Unknown: Command project_recent not found" } },
    ]);
  });

  it("a project too new for this version leaves no progress entry and offers an update check", async () => {
    projectStore.set({ project: null });
    backend({
      project_open: () => {
        throw appError("ProjectTooNew", "project requires a newer version of the app (project schema v3, this app supports up to v2)");
      },
      update_check: () => null,
    });
    const open = openProjectAt("/surveys/new", "open");
    const prompt = await answer("confirm", true);
    expect(prompt).toMatchObject({ title: "Project needs a newer app version", confirmLabel: "Check for Updates" });
    expect(await open).toBe(false);
    expect(tracker.state.jobs.filter((j) => j.jobId.startsWith("ui-open-"))).toEqual([]);
    expect(projectStore.get().project).toBeNull();
    expect(errorStore.get().error).toEqual({
      kind: "Update",
      message: "No newer version is available for download yet. Try again later.",
    });
  });

  it("an open folds its phase events, then loads the project; without point rows it ends at once", async () => {
    projectStore.set({ project: null, recent: [] });
    const sensor = layer("sensor", "Flight", { rowCount: 0 });
    backend({
      project_open: ({ path }) => {
        for (const label of ["Opening database…", "Reading schema…", "Registering project…", "Enumerating layers…"]) {
          tracker.applyProgressEvent({ kind: "started", jobId: "project-open-phase", label, total: 100 });
        }
        expect(tracker.state.jobs.at(-1)).toMatchObject({ label: "Enumerating layers…", current: 40 });
        return { dir: path, schemaVersion: 2 };
      },
      project_recent: () => [{ path: "/surveys/b", lastOpenedMs: 9 }],
      layer_list: () => [sensor],
    });
    expect(await openProjectAt("/surveys/b", "open")).toBe(true);
    const entry = tracker.state.jobs.at(-1)!;
    expect(entry).toMatchObject({ status: "done", current: 100, label: "Preparing map tiles…" });
    expect(tracker.state.activeProjectOpenId).toBeNull();
    expect(projectStore.get()).toMatchObject({ project: "/surveys/b", recent: [{ path: "/surveys/b" }] });
    expect(layerStore.get()).toMatchObject({ layers: [sensor] });
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      "project_open",
      "record_activity",
      "project_recent",
      "layer_list",
      "ui_dialog_memory_get",
    ]);
    expect(fake.sent("record_activity")).toEqual([{ action: "project.open", detail: { dir: "/surveys/b" } }]);
    tracker.dismissJob(entry.jobId);
  });

  it("any other open failure marks the open entry failed with the message", async () => {
    projectStore.set({ project: null });
    backend({ project_open: () => Promise.reject(appError("MissingDatabase", "directory does not contain a project (no project.db): /x")) });
    expect(await openProjectAt("/x", "open")).toBe(false);
    const e = tracker.state.jobs.find((j) => j.jobId.startsWith("ui-open-") && j.status === "failed")!;
    expect(e.message).toBe("directory does not contain a project (no project.db): /x");
    tracker.dismissJob(e.jobId);
  });
});

it("a project change starts its layers and dialog memory afresh, and keeps how the map colours", () => {
  const l = layer("sensor", "S");
  layerStore.set({ layers: [l], editingLayerId: l.id });
  setOpacity(l.id, 0.5);
  analysesStore.set({ dialogMemory: { ...analysesStore.get().dialogMemory, leak: { thresholdPpmM: 1 } } });
  mapStore.set({ sensorColorAttr: "altitude" });
  enterProject("/other");
  expect(projectStore.get().project).toBe("/other");
  expect(layerStore.get()).toMatchObject({ layers: [], views: {}, editingLayerId: null });
  expect(viewOf(layerStore.get(), l.id).opacity).toBe(1);
  expect(analysesStore.get().dialogMemory.leak).toBeNull();
  expect(mapStore.get().sensorColorAttr).toBe("altitude");
  mapStore.set({ sensorColorAttr: "value" });
});
