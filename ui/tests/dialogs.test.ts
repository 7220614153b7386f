// @vitest-environment jsdom
// Loading files and the analysis dialogs against a fake command channel:
// the sensor batch's template choice, the wind options, the mapping
// wizard, the analyses' overrides and runs, the lateral result line.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { LateralCorrectionResult, LayerDto } from "../src/commands";
import { analysesStore } from "../src/state/analyses";
import {
  compassName,
  finiteOverrides,
  initialLateral,
  initialLeak,
  initialPlume,
  initialSurveyLines,
  initialWindEstimation,
  lateralResultLine,
  leakOverrides,
  leakWithSource,
  plumeOverrides,
  plumeRunEnabled,
  runLateral,
  runLeak,
  runPlume,
  runSurveyLines,
  runWindEstimation,
  surveyLinesProgress,
} from "../src/state/analysis-dialogs";
import { errorStore } from "../src/state/errors";
import { dialogStore } from "../src/state/dialogs";
import { addFilesToLayer, chooseTemplate, createLayerFlow } from "../src/state/ingest";
import {
  buildManualArgs,
  buildWindOptions,
  ingestDialogStore,
  initialWindChoices,
  initialWizard,
  preselect,
  runManualIngest,
  runWindIngest,
  windRunEnabled,
  wizardCanIngest,
  type ManualWizardRequest,
} from "../src/state/ingest-dialogs";
import { tracker, type JobEntry } from "../src/state/jobs";
import { layerStore, viewOf } from "../src/state/layers";
import { projectStore } from "../src/state/project-scope";
import { setTransport } from "../src/transport";
import { appError, FakeTransport } from "./fake-transport";
import { layer } from "./logic.test";

const flush = () => new Promise((r) => setTimeout(r, 0));

let fake: FakeTransport;

function backend(handlers: FakeTransport["handlers"]) {
  fake = new FakeTransport({
    analytics_event: () => null,
    project_active: () => "/p",
    record_activity: () => null,
    layer_list: () => layerStore.get().layers,
    layer_files: () => [],
    prewarm_sensor_layer: () => null,
    progress_cancel: () => null,
    ui_dialog_memory_set: () => null,
    ...handlers,
  });
  setTransport(fake);
}

function withLayers(...layers: LayerDto[]): LayerDto[] {
  layerStore.set({ layers, views: {} });
  return layers;
}

beforeEach(() => {
  projectStore.set({ project: "/p" });
  layerStore.set({ layers: [], views: {} });
  errorStore.set({ error: null });
  ingestDialogStore.set({ wind: null, manual: null });
  analysesStore.set({
    dialogMemory: { leak: null, wind: null, lateral: null, trackSegmentation: null, plume: null },
  });
  for (const j of tracker.state.jobs) tracker.dismissJob(j.jobId);
});
afterEach(() => setTransport(null));

const match = (name: string, score: number, layerKind = "sensor", sensorType: string | null = "tdlas") => ({
  name,
  layerKind,
  primaryValue: "ch4",
  sensorType,
  source: "bundled",
  score,
});

describe("choosing a file's template", () => {
  it.each([
    { what: "no match", scores: [], chosen: null },
    { what: "one match", scores: [5], chosen: "t0" },
    { what: "best scores strictly higher", scores: [40, 12], chosen: "t0" },
    { what: "a true tie", scores: [30, 30, 2], chosen: null },
  ])("$what", ({ scores, chosen }) => {
    const matches = scores.map((s, i) => match(`t${i}`, s));
    expect(chooseTemplate(matches)?.name ?? null).toBe(chosen);
  });
});

describe("a sensor batch from the layer menu", () => {
  it("ingests the best-scored template, counts a true tie as ambiguous and goes on", async () => {
    const l = withLayers(layer("sensor", "S"))[0];
    backend({
      "plugin:dialog|open": () => ["/d/a.csv", "/d/tie.csv", "/d/c.csv"],
      ingest_match: ({ path }) =>
        path === "/d/tie.csv"
          ? [match("falcon", 20), match("shadow", 20)]
          : [match("falcon", 40), match("falcon-wide", 12)],
      ingest_csv: () => ({ layerId: l.id, fileIdx: 0, rowCount: 7, warnings: [] }),
    });
    await addFilesToLayer(l);
    expect(fake.sent("ingest_csv").map((a) => [a.path, a.templateName])).toEqual([
      ["/d/a.csv", "falcon"],
      ["/d/c.csv", "falcon"],
    ]);
    expect(errorStore.get().error).toEqual({
      kind: "Ambiguous",
      message: "2 templates match this file; picker UI lands later.",
    });
    // Two of three ingested: the batch fails without a message, the layer is
    // redrawn once and prewarmed once.
    expect(tracker.state.jobs.at(-1)).toMatchObject({ label: "Ingesting 3 files…", status: "failed", current: 2 });
    expect(viewOf(layerStore.get(), l.id).revision).toBe(1);
    expect(fake.sent("prewarm_sensor_layer")).toEqual([{ layerId: l.id }]);
  });

  it("refuses a file of another sensor than the layer's files before any ingest", async () => {
    const l = withLayers(layer("sensor", "S"))[0];
    backend({
      "plugin:dialog|open": () => ["/d/b.csv"],
      layer_files: () => [
        { fileIdx: 0, sourcePath: "/a", displayName: "a", templateId: "falcon", rowCount: 1, ingestTsMs: 0 },
      ],
      ingest_match: () => [match("sniffer-x", 10)],
    });
    await addFilesToLayer(l);
    expect(fake.sent("ingest_csv")).toEqual([]);
    expect(errorStore.get().error).toEqual({
      kind: "SensorMismatch",
      message:
        "The selected files come from different sensors (falcon, sniffer-x). A layer can hold data from one sensor only — load each sensor into its own layer.",
    });
  });

  it("Cancel reaches the running file's backend job and nothing further is ingested", async () => {
    const l = withLayers(layer("sensor", "S"))[0];
    let rejectIngest!: (e: unknown) => void;
    backend({
      "plugin:dialog|open": () => ["/d/a.csv", "/d/b.csv"],
      ingest_match: () => [match("falcon", 10)],
      ingest_csv: () => new Promise((_, reject) => (rejectIngest = reject)),
    });
    const flow = addFilesToLayer(l);
    for (let i = 0; i < 10 && fake.sent("ingest_csv").length === 0; i++) await flush();
    const batch = tracker.state.activeBatchId!;
    tracker.applyProgressEvent({ kind: "started", jobId: "job-9", label: "Ingesting a.csv", total: null });
    tracker.cancelEntry(batch);
    expect(fake.sent("progress_cancel")).toEqual([{ jobId: "job-9" }]);
    rejectIngest(appError("Cancelled", "cancelled"));
    await flow;
    expect(fake.sent("ingest_csv")).toHaveLength(1);
    expect(tracker.find(batch)).toMatchObject({ status: "failed", message: "cancelled" });
    expect(errorStore.get().error).toBeNull();
  });

  it("a file no template fits opens the mapping wizard with its headers and pattern", async () => {
    const l = withLayers(layer("sensor", "S"))[0];
    backend({
      "plugin:dialog|open": () => ["/d/odd.csv", "/d/next.csv"],
      ingest_match: () => [],
      ingest_csv_headers: () => ["Lat", "Lon", "CH4"],
      ingest_suggest_match_regex: () => "Lat.*Lon.*CH4",
    });
    await addFilesToLayer(l);
    expect(ingestDialogStore.get().manual).toEqual({
      layerId: l.id,
      kind: "sensor",
      path: "/d/odd.csv",
      headers: ["Lat", "Lon", "CH4"],
      suggestedRegex: "Lat.*Lon.*CH4",
    });
    // The batch stops at that file.
    expect(fake.sent("ingest_match")).toEqual([{ path: "/d/odd.csv" }, { path: "/d/next.csv" }, { path: "/d/odd.csv" }]);
  });

  it("a boundaries layer without a match shows the no-match error instead", async () => {
    const l = withLayers(layer("boundaries", "B"))[0];
    backend({ ingest_match: () => [] });
    const { ingestSensorBatch } = await import("../src/state/ingest");
    await ingestSensorBatch(l.id, ["/d/x.csv"], false);
    expect(ingestDialogStore.get().manual).toBeNull();
    expect(errorStore.get().error).toEqual({ kind: "NoMatch", message: "No template matched this file." });
  });
});

describe("add wind files", () => {
  it.each([
    { what: "no sensor layer", sensors: 0, clip: false, chosen: false },
    { what: "one sensor layer: clip on, chosen", sensors: 1, clip: true, chosen: true },
    { what: "two sensor layers: clip off", sensors: 2, clip: false, chosen: false },
  ])("starts with $what", ({ sensors, clip, chosen }) => {
    const layers = [layer("wind", "W"), ...Array.from({ length: sensors }, (_, i) => layer("sensor", `S${i}`))];
    const c = initialWindChoices(layers);
    expect(c.clip).toBe(clip);
    expect(c.sensorLayerId !== null).toBe(chosen);
    expect(c.average || c.moveTo).toBe(false);
  });

  it.each([
    { clip: false, moveTo: false, id: null, busy: false, enabled: true },
    { clip: true, moveTo: false, id: null, busy: false, enabled: false },
    { clip: false, moveTo: true, id: 3, busy: false, enabled: true },
    { clip: false, moveTo: false, id: null, busy: true, enabled: false },
  ])("Run enabled: clip $clip, move $moveTo, layer $id, busy $busy → $enabled", ({ clip, moveTo, id, busy, enabled }) => {
    expect(windRunEnabled({ clip, moveTo, average: false, sensorLayerId: id }, busy)).toBe(enabled);
  });

  it("builds the options from the sensor layer's time range and box centre", async () => {
    backend({
      sensor_ts_range: () => ({ minTsMs: 1000, maxTsMs: 9000 }),
      layer_bbox: () => ({ minLat: 10, maxLat: 12, minLon: -4, maxLon: -2 }),
    });
    expect(await buildWindOptions({ clip: true, moveTo: true, average: true, sensorLayerId: 4 })).toEqual({
      averageSingle: true,
      moveToLat: 11,
      moveToLon: -3,
      clipTsMinMs: 1000,
      clipTsMaxMs: 9000,
    });
    expect(await buildWindOptions({ clip: false, moveTo: false, average: false, sensorLayerId: 4 })).toEqual({
      averageSingle: false,
      moveToLat: null,
      moveToLon: null,
      clipTsMinMs: null,
      clipTsMaxMs: null,
    });
  });

  it("a new wind layer hands its picked files to the dialog, still unmade; none picked, no dialog", async () => {
    for (const [picked, shown] of [
      [["/w/a.csv", "/w/b.csv"], { layerId: null, newLayerName: "Mast", paths: ["/w/a.csv", "/w/b.csv"] }],
      [null, null],
      [[], null],
    ] as const) {
      ingestDialogStore.set({ wind: null });
      backend({ "plugin:dialog|open": () => picked, layer_create: () => layer("wind", "Mast") });
      const flow = createLayerFlow("wind");
      for (let i = 0; i < 50 && dialogStore.get().queue.length === 0; i++) await flush();
      dialogStore.get().queue[0].resolve("Mast" as never);
      await flow;
      expect(ingestDialogStore.get().wind).toEqual(shown);
      expect(fake.sent("layer_create")).toEqual([]);
    }
  });

  it("a new wind layer is made at the Run that ingests, once, however many Runs it takes", async () => {
    const created = layer("wind", "Mast", { id: 12 });
    let failFirst = true;
    backend({
      layer_create: () => {
        withLayers(created);
        return created;
      },
      ingest_match: () => [match("e2", 20, "wind")],
      sensor_ts_range: () => null,
      ingest_csv_wind: () => {
        if (failFirst) {
          failFirst = false;
          throw appError("Core", "storage error: ingest error at /w/a.csv:3: bad number");
        }
        return { layerId: 12, filesIngested: 1, rowsIngested: 5, rowsClippedOut: 0, averaged: false };
      },
    });
    const fresh = { layerId: null, newLayerName: "Mast", paths: ["/w/a.csv"] };
    // Refused before the ingest: no layer.
    expect(await runWindIngest(fresh, { ...plain, clip: true, sensorLayerId: 4 })).toBe(
      "Selected sensor layer has no timestamped rows; cannot clip to its flight window.",
    );
    expect(fake.sent("layer_create")).toEqual([]);
    expect(await runWindIngest(fresh, plain)).toBe("storage error: ingest error at /w/a.csv:3: bad number");
    expect(await runWindIngest(fresh, plain)).toBeNull();
    expect(fake.sent("layer_create")).toEqual([{ name: "Mast", kind: "wind" }]);
    expect(fake.sent("ingest_csv_wind").map((a) => (a as { layerId: number }).layerId)).toEqual([12, 12]);
  });

  const req = { layerId: 7, paths: ["/w/a.csv", "/w/b.csv"] };
  const plain = { clip: false, moveTo: false, average: false, sensorLayerId: null };
  it.each([
    {
      what: "a sensor layer without times",
      choices: { ...plain, clip: true, sensorLayerId: 4 },
      handlers: { sensor_ts_range: () => null },
      message: "Selected sensor layer has no timestamped rows; cannot clip to its flight window.",
    },
    {
      what: "a sensor layer without positions",
      choices: { ...plain, moveTo: true, sensorLayerId: 4 },
      handlers: { layer_bbox: () => null },
      message: "Selected sensor layer has no spatial data; cannot relocate wind arrows to its center.",
    },
    {
      what: "no template for the first file",
      choices: plain,
      handlers: { ingest_match: () => [] },
      message: "No template matched the first picked file.",
    },
    {
      what: "only sensor templates for the first file",
      choices: plain,
      handlers: { ingest_match: () => [match("falcon", 9)] },
      message: "First picked file matched no WIND template; cannot ingest into a wind layer.",
    },
  ])("refuses $what before any ingest", async ({ choices, handlers, message }) => {
    backend(handlers);
    expect(await runWindIngest(req, choices)).toBe(message);
    expect(fake.sent("ingest_csv_wind")).toEqual([]);
  });

  it("sends every file through the first wind template with all five option keys", async () => {
    withLayers(layer("wind", "W", { id: 7 }));
    backend({
      ingest_match: () => [match("falcon", 50), match("e2", 20, "wind")],
      ingest_csv_wind: () => ({ layerId: 7, filesIngested: 2, rowsIngested: 5, rowsClippedOut: 0, averaged: false }),
    });
    expect(await runWindIngest(req, plain)).toBeNull();
    expect(fake.sent("ingest_csv_wind")).toEqual([
      {
        layerId: 7,
        paths: req.paths,
        templateName: "e2",
        options: { averageSingle: false, moveToLat: null, moveToLon: null, clipTsMinMs: null, clipTsMaxMs: null },
      },
    ]);
    expect(viewOf(layerStore.get(), 7).revision).toBe(1);
    expect(fake.sent("layer_files")).toEqual([{ layerId: 7 }]);
  });

  it("a failure part-way still shows the files that were committed", async () => {
    withLayers(layer("wind", "W", { id: 7 }));
    backend({
      ingest_match: () => [match("e2", 20, "wind")],
      ingest_csv_wind: () => {
        throw appError("Core", "storage error: ingest error at /w/b.csv:3: bad number");
      },
    });
    expect(await runWindIngest(req, plain)).toBe("storage error: ingest error at /w/b.csv:3: bad number");
    expect(viewOf(layerStore.get(), 7).revision).toBe(1);
    expect(fake.sent("layer_list").length).toBeGreaterThan(0);
    expect(fake.sent("layer_files")).toEqual([{ layerId: 7 }]);
  });
});

describe("the manual mapping wizard", () => {
  it.each([
    { headers: ["Time_UTC", "Latitude", "Lon", "CH4 ppm"], slot: ["latitude", "lat"], hit: "Latitude" },
    { headers: ["x", "GPS_LNG"], slot: ["longitude", "lon", "lng"], hit: "GPS_LNG" },
    // The first keyword wins over the column order.
    { headers: ["UTC", "timestamp", "date"], slot: ["date", "timestamp", "utc"], hit: "date" },
    { headers: ["a", "b"], slot: ["methane", "ch4", "value"], hit: null },
  ])("preselects $hit from $headers", ({ headers, slot, hit }) => {
    expect(preselect(headers, slot)).toBe(hit);
  });

  const sensorReq: ManualWizardRequest = {
    layerId: 3,
    kind: "sensor",
    path: "/d/odd.csv",
    headers: ["lat", "lon", "Date", "clock", "CH4"],
    suggestedRegex: "lat.*lon",
  };
  const windReq: ManualWizardRequest = {
    ...sensorReq,
    kind: "wind",
    headers: ["lat", "lon", "wind_speed", "wind_direction", "height_m"],
  };

  it("preselects by slot and starts with the suggested pattern", () => {
    const w = initialWizard(sensorReq);
    expect(w.columns).toEqual({ latitude: "lat", longitude: "lon", date: "Date", time: null, primaryValue: "CH4" });
    expect(w.matchRegex).toBe("lat.*lon");
    expect(initialWizard(windReq).columns).toMatchObject({
      windSpeed: "wind_speed",
      windDirection: "wind_direction",
      windHeight: "height_m",
    });
  });

  it.each([
    { kind: "sensor", cols: { latitude: "a", longitude: "b" }, ok: true },
    { kind: "sensor", cols: { latitude: "a" }, ok: false },
    { kind: "wind", cols: { latitude: "a", longitude: "b", windSpeed: "s" }, ok: false },
    { kind: "wind", cols: { latitude: "a", longitude: "b", windSpeed: "s", windDirection: "d" }, ok: true },
  ] as const)("Ingest enabled for $kind with $cols: $ok", ({ kind, cols, ok }) => {
    const w = { columns: cols, dateFormat: "", timeFormat: "", templateName: "", matchRegex: "" };
    expect(wizardCanIngest(kind, w)).toBe(ok);
  });

  it("sends only the fields of the layer's kind, formats defaulted and the name trimmed", () => {
    const w = {
      ...initialWizard(sensorReq),
      timeFormat: "",
      templateName: "  Acme CSV ",
    };
    w.columns = { ...w.columns, time: "clock" };
    expect(buildManualArgs(sensorReq, w)).toEqual({
      layerId: 3,
      path: "/d/odd.csv",
      matchRegex: "lat.*lon",
      saveAsTemplate: "Acme CSV",
      mapping: {
        layerKind: "sensor",
        latitude: "lat",
        longitude: "lon",
        date: { header: "Date", format: "yyyy-MM-dd" },
        time: { header: "clock", format: "HH:mm:ss" },
        altitude: null,
        pitch: null,
        roll: null,
        heading: null,
        groundSpeed: null,
        windSpeed: null,
        windDirection: null,
        windHeight: null,
        primaryValue: "CH4",
      },
    });
    const wind = buildManualArgs(windReq, { ...initialWizard(windReq), templateName: "   " });
    expect(wind.saveAsTemplate).toBeNull();
    expect(wind.mapping).toMatchObject({ layerKind: "wind", primaryValue: null, windSpeed: "wind_speed" });
  });

  it("a failed ingest keeps the wizard's message; a good one reloads the layer", async () => {
    withLayers(layer("sensor", "S", { id: 3 }));
    backend({ ingest_csv_manual: () => Promise.reject(appError("Format", "format: invalid regex in template 'x': missing )")) });
    expect(await runManualIngest(sensorReq, initialWizard(sensorReq))).toBe(
      "format: invalid regex in template 'x': missing )",
    );
    expect(viewOf(layerStore.get(), 3).revision).toBe(0);
    backend({ ingest_csv_manual: () => ({ layerId: 3, fileIdx: 0, rowCount: 2, warnings: [] }) });
    expect(await runManualIngest(sensorReq, initialWizard(sensorReq))).toBeNull();
    expect(viewOf(layerStore.get(), 3).revision).toBe(1);
  });
});

describe("analysis overrides", () => {
  it("sends only finite numbers", () => {
    expect(finiteOverrides({ a: "1.5", b: "", c: "abc", d: " 2 ", e: "Infinity", f: "-0.25" })).toEqual({
      a: 1.5,
      d: 2,
      f: -0.25,
    });
  });

  it.each([
    { fields: { dbscanMinSamples: "2.6" }, sent: { dbscanMinSamples: 3 } },
    { fields: { dbscanMinSamples: "0" }, sent: { dbscanMinSamples: 1 } },
    { fields: { dbscanMinSamples: "-4", thresholdPpmM: "" }, sent: { dbscanMinSamples: 1 } },
    { fields: { thresholdPpmM: "250.5", dbscanEpsM: "x" }, sent: { thresholdPpmM: 250.5 } },
  ])("leak detection: $fields → $sent", ({ fields, sent }) => {
    expect(leakOverrides(fields)).toEqual(sent);
  });

  it.each([
    { nPlanes: "10", bufferM: "15", sent: { nPlanes: 10, bufferM: 15 } },
    { nPlanes: "7.4", bufferM: "", sent: { nPlanes: 7 } },
    { nPlanes: "500", bufferM: "0", sent: { nPlanes: 50, bufferM: 1 } },
    { nPlanes: "", bufferM: "NaN", sent: {} },
  ])("plume flow rate: $nPlanes, $bufferM → $sent", ({ nPlanes, bufferM, sent }) => {
    const s = { sourceLayerId: 1, windLayerId: 2, plumeLayerId: 3, nPlanes, bufferM };
    expect(plumeOverrides(s)).toEqual(sent);
  });
});

describe("the analysis dialogs' opening state", () => {
  it("leak detection without memory: first layers of each kind and the default name", () => {
    const [s1, , w, b] = [layer("sensor", "survey"), layer("sensor", "other"), layer("wind", "W"), layer("boundaries", "B")];
    const layers = [s1, layer("sensor", "other"), w, b];
    const st = initialLeak(null, layers);
    expect(st).toMatchObject({
      sourceLayerId: s1.id,
      windLayerId: w.id,
      boundaryLayerId: b.id,
      outputName: "survey_leaks_300",
      fields: { thresholdPpmM: "300", dbscanEpsM: "15" },
    });
    const other = leakWithSource({ ...st, fields: { thresholdPpmM: "250.5" } }, layers[1].id, layers);
    expect(other.outputName).toBe("other_leaks_250.5");
  });

  it("leak detection with memory: a layer that is gone or changed kind is not used", () => {
    const s = layer("sensor", "S");
    const w = layer("wind", "W");
    const memory = {
      sourceLayerId: s.id,
      windLayerId: s.id, // not a wind layer
      boundaryLayerId: 9999, // gone
      outputLayerName: "mine",
      overrides: { thresholdPpmM: 500 },
    };
    expect(initialLeak(memory, [s, w])).toEqual({
      sourceLayerId: s.id,
      windLayerId: null,
      boundaryLayerId: null,
      outputName: "mine",
      fields: { thresholdPpmM: "500" },
    });
  });

  it("plume flow rate restores the numbers, survey lines and wind the names", () => {
    const s = layer("sensor", "flight");
    expect(initialPlume({ sourceLayerId: s.id, nPlanes: 20, bufferM: 8 }, [s])).toEqual({
      sourceLayerId: s.id,
      windLayerId: null,
      plumeLayerId: null,
      nPlanes: "20",
      bufferM: "8",
    });
    expect(initialPlume(null, [s])).toMatchObject({ sourceLayerId: null, nPlanes: "10", bufferM: "15" });
    expect(initialSurveyLines(null, [s])).toEqual({ sourceLayerId: s.id, outputName: "flight_tracks" });
    expect(initialSurveyLines({ sourceLayerId: 424242, outputLayerName: "t" }, [s])).toEqual({
      sourceLayerId: null,
      outputName: "t",
    });
    expect(initialWindEstimation(null, [s], null)).toEqual({ sourceLayerId: s.id, outputName: "flight_wind", fields: {} });
    expect(initialLateral(null, [s], null)).toEqual({ sourceLayerId: s.id, outputName: "flight_corrected", skipInvalid: true });
    const t = layer("sensor", "second");
    expect(initialLateral({ sourceLayerId: s.id, skipInvalid: false }, [s, t], t.id)).toMatchObject({
      sourceLayerId: t.id,
      outputName: "second_corrected",
      skipInvalid: false,
    });
  });

  it("plume flow rate: Run waits for three layers and refuses point-source sensors", () => {
    const tdlas = layer("sensor", "S", { sensorType: "tdlas" });
    const sniffer = layer("sensor", "N", { sensorType: "sniffer" });
    const layers = [tdlas, sniffer];
    const s = { sourceLayerId: tdlas.id, windLayerId: 2, plumeLayerId: 3, nPlanes: "10", bufferM: "15" };
    expect(plumeRunEnabled(s, layers, false)).toBe(true);
    expect(plumeRunEnabled(s, layers, true)).toBe(false);
    expect(plumeRunEnabled({ ...s, windLayerId: null }, layers, false)).toBe(false);
    expect(plumeRunEnabled({ ...s, sourceLayerId: sniffer.id }, layers, false)).toBe(false);
  });
});

describe("analysis runs", () => {
  it("leak detection records the activity, sends the trimmed name and remembers the dialog", async () => {
    backend({ algo_leak_detection: () => ({ outputLayerId: 9, outputLayerName: "x", leakCount: 2 }) });
    const st = {
      sourceLayerId: 1,
      windLayerId: null,
      boundaryLayerId: 4,
      outputName: "  ",
      fields: { thresholdPpmM: "300", dbscanMinSamples: "0.2" },
    };
    expect(await runLeak(st)).toBeNull();
    const overrides = { thresholdPpmM: 300, dbscanMinSamples: 1 };
    expect(fake.sent("record_activity")).toEqual([
      { action: "tool.leakDetection", detail: { sourceLayerId: 1, windLayerId: null, boundaryLayerId: 4, overrides } },
    ]);
    expect(fake.sent("algo_leak_detection")).toEqual([
      { sourceLayerId: 1, windLayerId: null, boundaryLayerId: 4, outputLayerName: null, overrides },
    ]);
    expect(analysesStore.get().dialogMemory.leak).toEqual({
      sourceLayerId: 1,
      windLayerId: null,
      boundaryLayerId: 4,
      outputLayerName: "  ",
      overrides,
    });
    expect(fake.sent("layer_list").length).toBe(1);
  });

  it.each([
    {
      what: "leak detection",
      cmd: "algo_leak_detection",
      run: () => runLeak({ sourceLayerId: 1, windLayerId: null, boundaryLayerId: null, outputName: "", fields: {} }),
    },
    {
      what: "plume flow rate",
      cmd: "algo_plume_q",
      run: () => runPlume({ sourceLayerId: 1, windLayerId: 2, plumeLayerId: 3, nPlanes: "10", bufferM: "15" }),
    },
    { what: "survey lines", cmd: "algo_track_segmentation", run: () => runSurveyLines({ sourceLayerId: 1, outputName: "" }) },
    {
      what: "wind estimation",
      cmd: "algo_wind_estimation",
      run: () => runWindEstimation({ sourceLayerId: 1, outputName: "", fields: {} }),
    },
  ])("a failed $what keeps the message for the dialog and remembers nothing", async ({ cmd, run }) => {
    backend({ [cmd]: () => Promise.reject(appError("Internal", "internal: nothing to do")) });
    expect(await run()).toBe("internal: nothing to do");
    expect(fake.sent("ui_dialog_memory_set")).toEqual([]);
    expect(tracker.state.jobs.filter((j) => j.status === "running")).toEqual([]);
  });

  it.each([
    { what: "leak detection", run: () => runLeak({ sourceLayerId: 1, windLayerId: null, boundaryLayerId: null, outputName: "", fields: {} }) },
    { what: "plume flow rate", run: () => runPlume({ sourceLayerId: 1, windLayerId: 2, plumeLayerId: 3, nPlanes: "", bufferM: "" }) },
    { what: "survey lines", run: () => runSurveyLines({ sourceLayerId: 1, outputName: "" }) },
    { what: "wind estimation", run: () => runWindEstimation({ sourceLayerId: 1, outputName: "", fields: {} }) },
    { what: "lateral correction", run: () => runLateral({ sourceLayerId: 1, outputName: "", skipInvalid: true }) },
    { what: "a wind ingest", run: () => runWindIngest({ layerId: 1, paths: ["/w/a.csv"] }, { clip: false, moveTo: false, average: false, sensorLayerId: null }) },
    {
      what: "a mapped ingest",
      run: () =>
        runManualIngest(
          { layerId: 1, kind: "sensor", path: "/d/x.csv", headers: ["lat", "lon"], suggestedRegex: "" },
          initialWizard({ layerId: 1, kind: "sensor", path: "/d/x.csv", headers: ["lat", "lon"], suggestedRegex: "" }),
        ),
    },
  ])("$what sends nothing once an agent opened another project", async ({ run }) => {
    backend({ project_active: () => "/other" });
    expect(await run()).toBeNull();
    const sent = fake.calls.map((c) => c.cmd).filter((c) => c.startsWith("algo_") || c.startsWith("ingest_"));
    expect(sent).toEqual([]);
    expect(fake.sent("record_activity")).toEqual([]);
    expect(projectStore.get().project).toBe("/other");
    projectStore.set({ project: "/p" });
  });

  it("plume flow rate sends the two numbers and redraws the plume layer", async () => {
    backend({ algo_plume_q: () => ({ shapes: [] }) });
    expect(await runPlume({ sourceLayerId: 1, windLayerId: 2, plumeLayerId: 3, nPlanes: "12", bufferM: "" })).toBeNull();
    expect(fake.sent("algo_plume_q")).toEqual([
      { sourceLayerId: 1, windLayerId: 2, plumeLayerId: 3, overrides: { nPlanes: 12 } },
    ]);
    expect(fake.sent("analytics_event")).toEqual([
      {
        name: "tool.plumeFlowRate",
        props: { sourceLayerId: 1, windLayerId: 2, plumeLayerId: 3, nPlanes: 12, bufferM: null },
      },
    ]);
    expect(viewOf(layerStore.get(), 3).revision).toBe(1);
  });

  it("wind estimation sends {} when nothing was typed, and survey lines always {}", async () => {
    backend({
      algo_wind_estimation: () => ({ outputLayerId: 5, outputLayerName: "w" }),
      algo_track_segmentation: () => ({ outputLayerId: 6, outputLayerName: "t", rowCount: 3 }),
    });
    await runWindEstimation({ sourceLayerId: 1, outputName: " x_wind ", fields: { minTiltDeg: "" } });
    await runSurveyLines({ sourceLayerId: 1, outputName: "" });
    expect(fake.sent("algo_wind_estimation")).toEqual([{ sourceLayerId: 1, outputLayerName: "x_wind", overrides: {} }]);
    expect(fake.sent("algo_track_segmentation")).toEqual([{ sourceLayerId: 1, outputLayerName: null, overrides: {} }]);
    expect(fake.sent("record_activity")).toEqual([
      { action: "tool.windEstimation", detail: { sourceLayerId: 1, overrides: {} } },
      { action: "tool.trackSegmentation", detail: { sourceLayerId: 1 } },
    ]);
  });

  it.each([
    {
      cmd: "algo_plume_q",
      reply: { shapes: [] },
      run: () => runPlume({ sourceLayerId: 1, windLayerId: 2, plumeLayerId: 3, nPlanes: "12", bufferM: "" }),
      action: "tool.plumeFlowRate",
      detail: { sourceLayerId: 1, windLayerId: 2, plumeLayerId: 3, nPlanes: 12, bufferM: null },
    },
    {
      cmd: "algo_wind_estimation",
      reply: { outputLayerId: 5, outputLayerName: "w" },
      run: () => runWindEstimation({ sourceLayerId: 1, outputName: "", fields: { minTiltDeg: "4" } }),
      action: "tool.windEstimation",
      detail: { sourceLayerId: 1, overrides: { minTiltDeg: 4 } },
    },
    {
      cmd: "algo_lateral_correction",
      reply: { outputLayerId: 4, outputLayerName: "c", rowCount: 1, skippedCount: 0, meanOffsetM: 0, maxOffsetM: 0, meanBearingDeg: 0 },
      run: () => runLateral({ sourceLayerId: 1, outputName: "", skipInvalid: false }),
      action: "tool.lateralCorrection",
      detail: { sourceLayerId: 1, skipInvalid: false },
    },
  ])("$action is recorded as activity and sent as a usage event", async ({ cmd, reply, run, action, detail }) => {
    backend({ [cmd]: () => reply });
    await run();
    expect(fake.sent("record_activity")).toEqual([{ action, detail }]);
    expect(fake.sent("analytics_event")).toEqual([{ name: action, props: detail }]);
  });

  it("an analysis that went through with warnings shows them", async () => {
    backend({
      algo_wind_estimation: () => ({ outputLayerId: 5, outputLayerName: "w", warnings: ["3 windows unsolved", "", 7] }),
    });
    expect(await runWindEstimation({ sourceLayerId: 1, outputName: "", fields: {} })).toBeNull();
    expect(errorStore.get().error).toEqual({ kind: "Warning", message: "3 windows unsolved" });
  });

  it("lateral correction answers its result line", async () => {
    const reply: LateralCorrectionResult = {
      outputLayerId: 4,
      outputLayerName: "S_corrected",
      rowCount: 7,
      skippedCount: 3,
      meanOffsetM: 1.234,
      maxOffsetM: 2.5,
      meanBearingDeg: 90.4,
    };
    backend({ algo_lateral_correction: () => reply });
    expect(await runLateral({ sourceLayerId: 1, outputName: "", skipInvalid: true })).toEqual({
      ok: true,
      line: "Corrected 7 rows, skipped 3. Mean shift 1.23 m (max 2.50 m) toward E (90°).",
    });
    expect(fake.sent("algo_lateral_correction")).toEqual([{ sourceLayerId: 1, outputLayerName: null, skipInvalid: true }]);
  });
});

describe("the lateral correction's result line", () => {
  const r = (over: Partial<LateralCorrectionResult>): LateralCorrectionResult => ({
    outputLayerId: 1,
    outputLayerName: "x",
    rowCount: 12345,
    skippedCount: 0,
    meanOffsetM: 0.5,
    maxOffsetM: 3,
    meanBearingDeg: 0,
    ...over,
  });
  it.each([
    { over: { meanBearingDeg: 350 }, tail: "toward N (350°)." },
    { over: { meanBearingDeg: 11.24 }, tail: "toward N (11°)." },
    { over: { meanBearingDeg: 11.25 }, tail: "toward NNE (11°)." },
    { over: { meanBearingDeg: 191 }, tail: "toward S (191°)." },
    { over: { meanBearingDeg: 348.75 }, tail: "toward N (349°)." },
  ])("bearing $over.meanBearingDeg", ({ over, tail }) => {
    expect(lateralResultLine(r(over)).endsWith(tail)).toBe(true);
  });

  it("omits the skipped part at zero and groups digits", () => {
    const grouped = new Intl.NumberFormat().format(12345);
    expect(lateralResultLine(r({}))).toBe(`Corrected ${grouped} rows. Mean shift 0.50 m (max 3.00 m) toward N (0°).`);
    expect(lateralResultLine(r({ skippedCount: 2 }))).toContain(`Corrected ${grouped} rows, skipped 2. Mean`);
  });

  it.each([
    [0, "N"],
    [-22.5, "NNW"],
    [45, "NE"],
    [720 + 270, "W"],
    [337.4, "NNW"],
  ] as const)("compass of %s° is %s", (deg, name) => {
    expect(compassName(deg)).toBe(name);
  });
});

it("survey lines follow the last running job of that label", () => {
  const job = (over: Partial<JobEntry>): JobEntry => ({
    jobId: "j",
    label: "Detecting survey lines (2 files…)",
    current: 0,
    total: null,
    status: "running",
    message: null,
    ...over,
  });
  expect(surveyLinesProgress([])).toEqual({ text: "Starting…", percent: null });
  expect(surveyLinesProgress([job({ label: "Ingesting a.csv" })])).toEqual({ text: "Starting…", percent: null });
  expect(surveyLinesProgress([job({ label: "Detecting survey lines…" })])).toEqual({
    text: "Detecting survey lines…",
    percent: null,
  });
  const fmt = (n: number) => new Intl.NumberFormat().format(n);
  expect(surveyLinesProgress([job({ current: 1000, total: 4000 })])).toEqual({
    text: `Detecting survey lines (2 files…) — 25% (${fmt(1000)} / ${fmt(4000)})`,
    percent: 25,
  });
  expect(surveyLinesProgress([job({ current: 0, total: 0 })]).text).toBe("Detecting survey lines (2 files…) (0 / 0)");
});
