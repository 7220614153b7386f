// Loading files and the analysis dialogs on real files through the bridge:
// from an empty project to leaks, corrected rows, survey lines and a plume
// flow rate, exported and read back; a batch cancelled while it runs; the
// mapping wizard and its saved template; a KML import.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { requireCommands, seen, session, waitFor } from "./harness.mjs";
import {
  at,
  writeAnemometerLog,
  writeCirclingLog,
  writeOddLog,
  writeSensorLog,
  writeSiteKml,
} from "./survey-files.mjs";

const COMMANDS = [
  "project_new",
  "layer_create",
  "ingest_match",
  "ingest_csv",
  "ingest_csv_wind",
  "ingest_csv_manual",
  "ingest_csv_headers",
  "kml_import",
  "layer_export",
  "algo_leak_detection",
  "algo_lateral_correction",
  "algo_track_segmentation",
  "algo_wind_estimation",
  "algo_plume_q",
  "plume_add",
];

// A session in a new project, with the helpers the tests share.
async function workspace(t) {
  const s = await session();
  if (!(await requireCommands(t, s, COMMANDS))) {
    await s.close();
    return null;
  }
  const { page, bridge } = s;
  await bridge.invoke("tos_accept");
  await bridge.invoke("onboarding_mark_seen");
  await page.goto(bridge.url);
  await bridge.queueDialogs(path.join(s.root, "site"));
  await page.getByRole("button", { name: "New Project…" }).click();
  await page.getByRole("dialog", { name: "Create a new project" }).getByRole("button", { name: "Choose Folder…" }).click();
  await page.getByRole("dialog", { name: "Project created" }).getByRole("button", { name: "Cancel" }).click();
  await page.locator(".workflow-bar").waitFor();

  const dialog = (title) => page.getByRole("dialog", { name: title, exact: true });
  const row = (name) =>
    page.locator("li.layer", { has: page.locator(".layer-name", { hasText: new RegExp(`^${name}$`) }) });
  const h = {
    s,
    page,
    bridge,
    dialog,
    row,
    file: (name) => path.join(s.root, name),
    async ok(title) {
      const d = dialog(title);
      await d.getByRole("button", { name: "OK" }).click();
      await d.waitFor({ state: "detached" });
    },
    // A new layer from the workflow bar, named by its default.
    async newLayer(id, kind) {
      await page.getByRole("button", { name: id }).click();
      await h.ok(`New ${kind} layer`);
    },
    // A new sensor layer from the bar with `files` (names in the session's
    // folder), its sensor type as proposed.
    async newSensorLayer(...files) {
      await bridge.queueDialogs(files.map(h.file));
      await h.newLayer("workflow-new-sensor", "SENSOR");
      await h.ok("Sensor type");
    },
    async rows(name) {
      return (await row(name).locator(".layer-row .row-count").first().textContent()).replace(/\D/g, "");
    },
    async menu(name, item) {
      await row(name).getByRole("button", { name: "layer-menu" }).click();
      await row(name).getByRole("menuitem", { name: item }).click();
    },
    // Waits until no progress entry is shown.
    async settled() {
      await waitFor(async () => (await page.locator(".modal.progress").count()) === 0, 15000);
    },
    // The page's calls of `cmd` (the bare probes of requireCommands left out).
    async calls(cmd) {
      return (await bridge.state()).calls
        .filter((c) => c.cmd === cmd && c.args && Object.keys(c.args).length > 0)
        .map((c) => c.args);
    },
  };
  return h;
}

test("from an empty project to leaks, corrected rows, survey lines and a flow rate", async (t) => {
  const h = await workspace(t);
  if (!h) return;
  const { page, bridge, dialog, row, s } = h;
  try {
    const sensorRows = writeSensorLog(h.file("flight.csv"));
    writeAnemometerLog(h.file("tripod.csv"));

    // The sensor log, through the batch and the sensor-type question.
    await bridge.queueDialogs([h.file("flight.csv")]);
    await h.newLayer("workflow-new-sensor", "SENSOR");
    await dialog("Sensor type").getByText("Detected: Pergam Falcon Plus (position CSV)").waitFor();
    await h.ok("Sensor type");
    await waitFor(async () => (await row("Sensor 1").count()) === 1 && (await h.rows("Sensor 1")) === String(sensorRows), 20000);

    // The anemometer log through "Add wind files": clipped to the flight.
    await bridge.queueDialogs([h.file("tripod.csv")]);
    await h.newLayer("workflow-new-wind", "WIND");
    const wind = dialog("Add wind files");
    await wind.getByText("1 file picked.", { exact: false }).waitFor();
    assert.equal(await wind.getByRole("checkbox", { name: "Clip to flight time window" }).isChecked(), true);
    assert.match(await wind.getByLabel("Sensor layer").locator("option:checked").textContent(), /^Sensor 1 \(561 rows\)$/);
    await wind.getByRole("button", { name: "Run" }).click();
    await wind.waitFor({ state: "detached", timeout: 20000 });
    await waitFor(async () => (await h.rows("Wind 1")) === "10");
    const [windCall] = await h.calls("ingest_csv_wind");
    assert.equal(windCall.templateName, "E2 anemometer (tripod CSV)");
    assert.deepEqual(Object.keys(windCall.options).sort(), ["averageSingle", "clipTsMaxMs", "clipTsMinMs", "moveToLat", "moveToLon"]);
    assert.equal(windCall.options.clipTsMinMs, Date.UTC(2024, 4, 6, 10, 0, 0));

    // Leak detection with its defaults.
    await h.settled();
    await page.getByRole("button", { name: "workflow-leaks" }).click();
    const leak = dialog("Run leak detection");
    assert.equal(await leak.getByLabel("Output layer name").inputValue(), "Sensor 1_leaks_300");
    assert.equal(await leak.getByLabel("Threshold (ppm·m)").inputValue(), "300");
    await leak.getByRole("button", { name: "▸ Advanced" }).click();
    assert.equal(await leak.getByLabel("DBSCAN min samples").getAttribute("placeholder"), "1");
    await leak.getByRole("button", { name: "Run" }).click();
    await leak.waitFor({ state: "detached", timeout: 20000 });
    await waitFor(async () => (await h.rows("Sensor 1_leaks_300")) === "1");
    const [activity] = (await h.calls("record_activity")).filter((a) => a.action === "tool.leakDetection");
    assert.deepEqual(activity.detail.overrides, { thresholdPpmM: 300, dbscanEpsM: 15 });

    // Lateral correction keeps its dialog open with the result line.
    await h.settled();
    await page.getByRole("button", { name: "workflow-lateral" }).click();
    const lateral = dialog("Correct lateral drift");
    assert.equal(await lateral.getByLabel("Output layer name").inputValue(), "Sensor 1_corrected");
    await lateral.getByRole("button", { name: "Run" }).click();
    await lateral
      .getByRole("status")
      .getByText(/^Corrected 561 rows\. Mean shift 1\.17 m \(max 1\.17 m\) toward ENE \(63°\)\.$/)
      .waitFor({ timeout: 20000 });
    await h.settled();
    await s.screenshot("dialogs-lateral");
    await lateral.getByRole("button", { name: "Close" }).click();
    await waitFor(async () => (await h.rows("Sensor 1_corrected")) === "561");

    // Survey lines, and wind estimation refused on this flight: its message
    // stays in the dialog.
    await page.getByRole("button", { name: "workflow-survey-lines" }).click();
    const lines = dialog("Detect survey lines");
    await lines.getByLabel("Source SENSOR layer").selectOption({ label: "Sensor 1 (561 rows)" });
    assert.equal(await lines.getByLabel("Output layer name").inputValue(), "Sensor 1_tracks");
    await lines.getByRole("button", { name: "Run" }).click();
    await lines.waitFor({ state: "detached", timeout: 20000 });
    await row("Sensor 1_tracks").waitFor();
    await h.settled();

    await page.getByRole("button", { name: "workflow-wind" }).click();
    const est = dialog("Estimate wind from SENSOR");
    await est.getByLabel("Source SENSOR layer").selectOption({ label: "Sensor 1 (561 rows)" });
    assert.equal(await est.getByLabel("Output layer name").inputValue(), "Sensor 1_wind");
    await est.getByRole("button", { name: "Run" }).click();
    await est.getByRole("alert").getByText(/^internal: Wind estimation produced no estimates for layer "Sensor 1"/).waitFor({ timeout: 20000 });
    await h.settled();
    await est.getByRole("button", { name: "Cancel" }).click();
    await est.waitFor({ state: "detached" });

    // A circling flight carries the wind in its attitude.
    writeCirclingLog(h.file("circles.csv"));
    await bridge.queueDialogs([h.file("circles.csv")]);
    await h.newLayer("workflow-new-sensor", "SENSOR");
    await h.ok("Sensor type");
    await waitFor(async () => (await row("Sensor 2").count()) === 1 && (await h.rows("Sensor 2")) === "600", 20000);
    await h.settled();
    await page.getByRole("button", { name: "workflow-wind" }).click();
    await est.getByLabel("Source SENSOR layer").selectOption({ label: "Sensor 2 (600 rows)" });
    assert.equal(await est.getByLabel("Output layer name").inputValue(), "Sensor 2_wind");
    await est.getByLabel("Speed correction factor").fill("1");
    await est.getByRole("button", { name: "Run" }).click();
    await est.waitFor({ state: "detached", timeout: 20000 });
    await waitFor(async () => (await h.rows("Sensor 2_wind")) === "1");
    const [estimate] = await h.calls("algo_wind_estimation").then((c) => c.slice(-1));
    assert.deepEqual(estimate.overrides, { windSpeedCorrection: 1 });
    await h.settled();

    // A plume drawn over the hot spot (the drawing tool stands in), its
    // flow rate, and both exports read back.
    await h.newLayer("workflow-new-plume", "PLUMES");
    // The page creates the layer after its dialog closes.
    let plume;
    await waitFor(async () => {
      plume = (await bridge.invoke("layer_list")).value.find((l) => l.name === "Plume 1");
      return plume !== undefined;
    }, 20000);
    const plumeId = plume.id;
    const vertices = [at(30, 20), at(90, 20), at(90, 80), at(30, 80), at(30, 20)].map(([lat, lon]) => [lon, lat]);
    assert.equal((await bridge.invoke("plume_add", { layerId: plumeId, name: "P1", vertices })).ok, true);
    await page.locator('[data-tip^="Reload layer list"]').click();
    await page.getByRole("button", { name: "workflow-plume-q" }).click();
    const flow = dialog("Estimate plume flow rate");
    const run = flow.getByRole("button", { name: "Run" });
    assert.equal(await run.isDisabled(), true);
    await flow.getByLabel("SENSOR layer").selectOption({ label: "Sensor 1 (561 rows)" });
    await flow.getByLabel("WIND layer").selectOption({ label: "Wind 1 (10 samples)" });
    await flow.getByLabel("PLUMES layer").selectOption({ label: "Plume 1" });
    await run.click();
    await flow.waitFor({ state: "detached", timeout: 20000 });
    await h.settled();

    const plumeCsv = h.file("plumes.csv");
    await bridge.queueDialogs(plumeCsv);
    await h.menu("Plume 1", "Export to CSV…");
    await waitFor(() => existsSync(plumeCsv) && readFileSync(plumeCsv, "utf8").split("\n").length >= 3);
    const [header, first] = readFileSync(plumeCsv, "utf8").split("\n");
    assert.equal(
      header,
      "name,flow_rate_kg_per_hour,flow_rate_mean_kg_per_hour,flow_rate_min_kg_per_hour,flow_rate_max_kg_per_hour,flow_rate_spread_pct,min_lat,max_lat,min_lon,max_lon",
    );
    const cells = first.split(",");
    assert.equal(cells[0], "P1");
    assert.ok(Number(cells[1]) > 0, `flow rate ${cells[1]}`);
    const [save] = await h.calls("plugin:dialog|save");
    assert.deepEqual(save.options, { defaultPath: "Plume 1.csv", filters: [{ name: "CSV", extensions: ["csv"] }] });

    const leaksKml = h.file("leaks.kml");
    await h.settled();
    await bridge.queueDialogs(leaksKml);
    await h.menu("Sensor 1_leaks_300", "Export to KML…");
    await waitFor(() => existsSync(leaksKml) && readFileSync(leaksKml, "utf8").includes("</kml>"));
    assert.match(readFileSync(leaksKml, "utf8"), /<Placemark><name>Leak 1<\/name><description>value: [0-9.]+<\/description><Point>/);

    // The dialogs remember their last run in the project.
    const memory = JSON.parse((await bridge.invoke("ui_dialog_memory_get")).value);
    assert.equal(memory.leak.outputLayerName, "Sensor 1_leaks_300");
    assert.equal(memory.plume.nPlanes, 10);
    assert.equal(memory.lateral.skipInvalid, true);
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

test("a batch cancelled while a file is ingested leaves nothing behind", async (t) => {
  const h = await workspace(t);
  if (!h) return;
  const { page, bridge, s } = h;
  try {
    // About six seconds of ingest on an idle machine: the Cancel click,
    // slow on a loaded one, must still come before the file is committed.
    writeSensorLog(h.file("long.csv"), { repeat: 600 });
    await bridge.queueDialogs([h.file("long.csv")]);
    await h.newLayer("workflow-new-sensor", "SENSOR");
    await h.ok("Sensor type");
    const progress = page.getByRole("dialog", { name: "Ingesting 1 file…" });
    // The backend job has started once the sub-line carries its label.
    await progress.locator(".progress-sub").getByText(/^Ingesting long\.csv/).waitFor({ timeout: 20000 });
    await progress.getByRole("button", { name: "Cancel" }).click();
    await progress.getByText("Cancelled", { exact: true }).waitFor({ timeout: 20000 });
    const [cancel] = await h.calls("progress_cancel");
    assert.match(cancel.jobId, /^job-\d+$/);
    // Nothing came in: the layer made for the file is gone too.
    await waitFor(async () => (await bridge.invoke("layer_list")).value.length === 0);
    assert.equal(await page.locator("li.layer").count(), 0);
    assert.equal(await page.locator(".toast").count(), 0);
    await progress.getByRole("button", { name: "Close" }).click();
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

test("the mapping wizard ingests an unknown log and its template takes the next one; KML boundaries", async (t) => {
  const h = await workspace(t);
  if (!h) return;
  const { page, bridge, dialog, s } = h;
  try {
    writeOddLog(h.file("odd-1.csv"), 5);
    writeOddLog(h.file("odd-2.csv"), 4);
    await h.newSensorLayer("odd-1.csv");
    // The batch hands the file to the wizard and ends without ingesting it.
    const batch = dialog("Ingesting 1 file…");
    await batch.getByText("Operation failed").waitFor();
    await batch.getByRole("button", { name: "Close" }).click();
    const wizard = dialog("Manual column mapping");
    await wizard.getByText("odd-1.csv").waitFor();
    for (const [slot, header] of [
      ["Latitude *", "Lat"],
      ["Longitude *", "Lon"],
      ["Date", "Date"],
      ["Time", "Time"],
      ["Primary value (methane)", "CH4"],
    ]) {
      assert.equal(await wizard.getByLabel(slot, { exact: true }).inputValue(), header, slot);
    }
    assert.equal(await wizard.getByLabel("Match regex (auto-suggested)").inputValue(), "Lat.*Lon.*Date.*Time");
    await wizard.getByLabel("Template name (leave blank to skip)").fill("Acme position CSV");
    await s.screenshot("dialogs-wizard");
    await wizard.getByRole("button", { name: "Ingest" }).click();
    await wizard.waitFor({ state: "detached", timeout: 20000 });
    await waitFor(async () => (await h.rows("Sensor 1")) === "5");

    // The saved template now matches the second file: no wizard.
    await h.settled();
    await bridge.queueDialogs([h.file("odd-2.csv")]);
    await h.menu("Sensor 1", "Add files…");
    await waitFor(async () => (await h.rows("Sensor 1")) === "9", 20000);
    const ingests = await h.calls("ingest_csv");
    assert.deepEqual(ingests.map((a) => a.templateName), ["Acme position CSV"]);
    assert.equal(await wizard.count(), 0);

    // Site outlines from KML: the point is passed over with a notice.
    writeSiteKml(h.file("site.kml"));
    await h.settled();
    await page.getByRole("button", { name: "workflow-new-boundaries" }).click();
    await h.ok("New BOUNDARIES layer");
    await bridge.queueDialogs([h.file("site.kml")]);
    await dialog("Add boundary data").getByRole("button", { name: "OK" }).click();
    await waitFor(async () => (await h.row("Boundary 1").count()) === 1 && (await h.rows("Boundary 1")) === "2", 20000);
    await page.locator(".toast").getByText("ignored Point on 'Gate'").waitFor();
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

test("a run's failure is in sight in a small window with Advanced open", async (t) => {
  const h = await workspace(t);
  if (!h) return;
  const { page, bridge, dialog, s } = h;
  try {
    writeSensorLog(h.file("flight.csv"));
    await h.newSensorLayer("flight.csv");
    await waitFor(async () => (await h.rows("Sensor 1")) === "561", 20000);
    await h.settled();
    // The default output name is taken already.
    assert.equal((await bridge.invoke("layer_create", { name: "Sensor 1_leaks_300", kind: "leaks" })).ok, true);

    await page.setViewportSize({ width: 960, height: 600 });
    await page.getByRole("button", { name: "workflow-leaks" }).click();
    const leak = dialog("Run leak detection");
    await leak.getByRole("button", { name: "▸ Advanced" }).click();
    await leak.getByRole("button", { name: "Run" }).click();
    const error = leak.getByRole("alert");
    await error.getByText(/layer name conflict/).waitFor({ timeout: 20000 });
    await h.settled();
    await waitFor(() => seen(error));
    await s.screenshot("dialogs-run-error-960x600");
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

test("a file that cannot be ingested leaves no empty layer and its dialog says why", async (t) => {
  const h = await workspace(t);
  if (!h) return;
  const { page, dialog, s } = h;
  try {
    writeSensorLog(h.file("flight.csv"));
    // The user templates folder cannot be read: a file stands where it should be.
    mkdirSync(path.join(s.root, "data"), { recursive: true });
    writeFileSync(path.join(s.root, "data", "templates"), "not a folder");
    await h.newSensorLayer("flight.csv");
    const batch = dialog("Ingesting 1 file…");
    const reason = `format: io: Not a directory (os error 20) (the templates folder ${path.join(s.root, "data", "templates")})`;
    await batch.getByRole("alert").getByText(reason, { exact: true }).waitFor();
    await waitFor(async () => (await page.locator("li.layer").count()) === 0);
    await s.screenshot("dialogs-ingest-failed");
    await batch.getByRole("button", { name: "Close" }).click();
    assert.equal((await h.bridge.invoke("layer_list")).value.length, 0);
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

test("the keyboard stays in an open dialog and goes back to its opener", async (t) => {
  const h = await workspace(t);
  if (!h) return;
  const { page, bridge, dialog, s } = h;
  try {
    assert.equal((await bridge.invoke("layer_create", { name: "Empty", kind: "sensor" })).ok, true);
    await page.locator('[data-tip^="Reload layer list"]').click();
    const opener = page.getByRole("button", { name: "workflow-leaks" });
    await opener.click();
    const leak = dialog("Run leak detection");
    await leak.waitFor();
    const focusInside = () => leak.evaluate((el) => el.contains(document.activeElement));
    for (const key of [...Array(20).fill("Tab"), ...Array(5).fill("Shift+Tab")]) {
      await page.keyboard.press(key);
      assert.ok(await focusInside(), `focus left the dialog after ${key}`);
    }
    // Nothing behind the dialog opened.
    assert.equal(await page.getByRole("menu").count(), 0);
    await page.keyboard.press("Escape");
    await leak.waitFor({ state: "detached" });
    assert.equal(await opener.evaluate((el) => el === document.activeElement), true);
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

test("a tooltip goes when its trigger is pressed, opens a menu or leaves the screen", async (t) => {
  const h = await workspace(t);
  if (!h) return;
  const { page, dialog, s } = h;
  const tip = page.getByRole("tooltip");
  // Hovers `trigger` until its tooltip shows `text`, then presses it.
  const hoverThenClick = async (trigger, text) => {
    await trigger.hover();
    await tip.getByText(text).waitFor();
    await trigger.click();
    await tip.waitFor({ state: "detached" });
  };
  try {
    await hoverThenClick(page.getByRole("button", { name: "workflow-new-wind" }), /^Add a WIND layer/);
    await dialog("New WIND layer").waitFor();
    // The pointer still rests on the button: the tooltip stays away.
    await page.waitForTimeout(800);
    assert.equal(await tip.count(), 0);
    await dialog("New WIND layer").getByRole("button", { name: "Cancel" }).click();

    await hoverThenClick(page.getByRole("button", { name: "Settings" }), "Application settings and developer tools");
    await page.getByRole("menuitem", { name: "application-settings-menu" }).waitFor();
    await page.waitForTimeout(800);
    assert.equal(await tip.count(), 0);
    await page.keyboard.press("Escape");

    // A recent project's path, gone with the landing screen it was on.
    await page.getByRole("button", { name: "Project" }).click();
    await page.getByRole("menuitem", { name: "Close Project" }).click();
    const recent = page.locator(".recent-item").first();
    await hoverThenClick(recent, h.file("site"));
    await page.locator(".workflow-bar").waitFor();
    await page.waitForTimeout(800);
    assert.equal(await tip.count(), 0);
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

test("the wizard's ingest that could not save its template says so", async (t) => {
  const h = await workspace(t);
  if (!h) return;
  const { page, bridge, dialog, s } = h;
  try {
    writeOddLog(h.file("odd.csv"), 5);
    await h.newSensorLayer("odd.csv");
    await dialog("Ingesting 1 file…").getByRole("button", { name: "Close" }).click();
    const wizard = dialog("Manual column mapping");
    await wizard.getByText("odd.csv").waitFor();
    // A file where the templates folder should be: the rows go in, the
    // template cannot be written.
    const templates = path.join((await bridge.state()).dataDir, "templates");
    rmSync(templates, { recursive: true, force: true });
    writeFileSync(templates, "not a folder");
    await wizard.getByLabel("Template name (leave blank to skip)").fill("Kept");
    await wizard.getByRole("button", { name: "Ingest" }).click();
    await wizard.waitFor({ state: "detached", timeout: 20000 });
    await page.locator(".toast").getByText(/^template 'Kept' not saved: /).waitFor();
    await waitFor(async () => (await h.rows("Sensor 1")) === "5");
    await h.settled();
    await s.screenshot("dialogs-wizard-warning");
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

test("a new sensor or wind layer cancelled at its files or its next dialog leaves no layer", async (t) => {
  const h = await workspace(t);
  if (!h) return;
  const { page, bridge, dialog, s } = h;
  try {
    writeSensorLog(h.file("flight.csv"));
    writeAnemometerLog(h.file("tripod.csv"));
    const flows = [
      { button: "workflow-new-sensor", kind: "SENSOR", file: "flight.csv", next: "Sensor type" },
      { button: "workflow-new-wind", kind: "WIND", file: "tripod.csv", next: "Add wind files" },
    ];
    for (const f of flows) {
      // No file picked.
      await bridge.queueDialogs(null);
      await h.newLayer(f.button, f.kind);
      // Files picked, then Cancel in the dialog that follows.
      await bridge.queueDialogs([h.file(f.file)]);
      await h.newLayer(f.button, f.kind);
      const next = dialog(f.next);
      await next.getByRole("button", { name: "Cancel" }).click();
      await next.waitFor({ state: "detached" });
    }
    await page.waitForTimeout(300);
    assert.deepEqual((await bridge.invoke("layer_list")).value, []);
    assert.equal(await page.locator("li.layer").count(), 0);
    assert.equal((await h.calls("layer_create")).length, 0);

    // The wind dialog's Run makes the layer, with its rows.
    await bridge.queueDialogs([h.file("tripod.csv")]);
    await h.newLayer("workflow-new-wind", "WIND");
    const wind = dialog("Add wind files");
    await wind.getByRole("button", { name: "Run" }).click();
    await wind.waitFor({ state: "detached", timeout: 20000 });
    await waitFor(async () => (await h.rows("Wind 1")) === "10");
    assert.deepEqual(await h.calls("layer_create"), [{ name: "Wind 1", kind: "wind" }]);
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});
