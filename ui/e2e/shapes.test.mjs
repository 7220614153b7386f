// Shapes on the map through the real backend: plumes and boundaries drawn
// and edited with the pointer in the drawing tool, the flow-rate reset when
// editing ends, the drawing tool's code fetched only when editing starts,
// and leaks placed on a sensor point and removed again.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { requireCommands, session, waitFor } from "./harness.mjs";

const SHAPE_COMMANDS = [
  "project_new",
  "layer_create",
  "plume_add",
  "plume_update",
  "plume_reset_derived",
  "layer_plumes_indexed",
  "boundary_add",
  "layer_boundaries_indexed",
  "leak_points_list",
  "leak_point_add",
  "leak_point_remove",
  "ingest_csv",
];

// A log of three points 80 to 120 m apart, the middle one with the highest
// reading, and the tests' shared sensor template ("Test sensor").
const FIXTURES = path.join(import.meta.dirname, "..", "..", "tests", "fixtures", "shapes");
const SENSOR_TEMPLATE = path.join(FIXTURES, "..", "templates", "test_sensor.yaml");

// A project with the given layers, opened in the backend; the page is then
// loaded onto it. Returns the layer ids by name and the commands the page
// sends, in order.
async function openProject(t, s, layers) {
  const { page, bridge } = s;
  if (!(await requireCommands(t, s, SHAPE_COMMANDS))) return null;
  await bridge.invoke("tos_accept");
  await bridge.invoke("onboarding_mark_seen");
  const created = await bridge.invoke("project_new", { path: path.join(s.root, "site") });
  assert.equal(created.ok, true, JSON.stringify(created));
  const ids = {};
  for (const [name, kind] of layers) {
    const r = await bridge.invoke("layer_create", { name, kind });
    assert.equal(r.ok, true, JSON.stringify(r));
    ids[name] = r.value.id;
  }
  const sent = [];
  page.on("request", (r) => {
    if (r.method() !== "POST" || !r.url().endsWith("/__qv/invoke")) return;
    try {
      sent.push(JSON.parse(r.postData()));
    } catch {
      // not a command
    }
  });
  return { ids, sent };
}

async function openMap(page, bridge) {
  await page.goto(bridge.url, { waitUntil: "domcontentloaded", timeout: 30000 });
  await page.locator(".workflow-bar").waitFor();
  await page.waitForFunction(() => window.__QV_MAP__?.loaded() === true, null, { timeout: 20000 });
}

const row = (page, name) =>
  page.locator("li.layer", { has: page.locator(".layer-name", { hasText: new RegExp(`^${name}$`) }) });

async function layerMenu(page, name, item) {
  await row(page, name).getByRole("button", { name: "layer-menu" }).click();
  await row(page, name).getByRole("menuitem", { name: item }).click();
}

// The map canvas's position on the page.
async function canvasBox(page) {
  return page.locator(".map-canvas canvas").first().boundingBox();
}

// Clicks the points (canvas pixels) one by one, then the first again to
// close the polygon.
async function drawPolygon(page, pts) {
  const box = await canvasBox(page);
  for (const [x, y] of [...pts, pts[0]]) {
    await page.mouse.click(box.x + x, box.y + y);
    await page.waitForTimeout(350);
  }
}

async function drag(page, from, to) {
  const box = await canvasBox(page);
  await page.mouse.move(box.x + from[0], box.y + from[1]);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) {
    await page.mouse.move(box.x + from[0] + ((to[0] - from[0]) * i) / 8, box.y + from[1] + ((to[1] - from[1]) * i) / 8);
    await page.waitForTimeout(20);
  }
  await page.mouse.up();
}

// Waits until the map stands still with its tiles loaded.
async function settle(page) {
  await page.waitForTimeout(300);
  await page.waitForFunction(() => !window.__QV_MAP__.isMoving() && window.__QV_MAP__.loaded());
}

// Canvas pixels of [lon, lat] positions.
function toScreen(page, positions) {
  return page.evaluate((ps) => ps.map((p) => {
    const q = window.__QV_MAP__.project(p);
    return [q.x, q.y];
  }), positions);
}

const centroid = (ps) => [ps.reduce((a, p) => a + p[0], 0) / ps.length, ps.reduce((a, p) => a + p[1], 0) / ps.length];

const count = (sent, cmd) => sent.filter((c) => c.cmd === cmd).length;

// Rendered features of map layer `id` (none when the layer is missing).
function renderedCount(page, id) {
  return page.evaluate((layer) => {
    const map = window.__QV_MAP__;
    if (!map.getLayer(layer)) return 0;
    return map.queryRenderedFeatures({ layers: [layer] }).length;
  }, id);
}

test("draw, edit and finish plumes and boundaries with the pointer", async (t) => {
  const s = await session({ webgl: true });
  try {
    const { page, bridge } = s;
    const chunks = [];
    page.on("request", (r) => {
      if (/\/assets\/terra-draw[^/]*\.js$/.test(new URL(r.url()).pathname)) chunks.push(r.url());
    });
    const opened = await openProject(t, s, [
      ["Plumes 1", "plumes"],
      ["Site", "boundaries"],
    ]);
    if (!opened) return;
    const { ids, sent } = opened;
    await openMap(page, bridge);
    await page.waitForTimeout(500);
    assert.deepEqual(chunks, [], "the drawing tool is not fetched before editing starts");

    // Plumes: the editor opens in selection mode with the plume texts.
    await layerMenu(page, "Plumes 1", /^Edit shapes/);
    const bar = page.getByRole("toolbar", { name: "shape-toolbar" });
    await bar.getByText("Click a plume to select it.", { exact: false }).waitFor();
    assert.match(await bar.innerText(), /Editing layer\s+Plumes 1/);
    assert.equal(chunks.length, 2, `both chunks of the drawing tool are fetched: ${chunks}`);

    await bar.getByRole("button", { name: "+ Add plume" }).click();
    await bar.getByText("Click to add vertices. Click the first vertex (or double-click) to finish.").waitFor();
    assert.equal(await bar.getByRole("button", { name: "Cancel" }).count(), 1);
    const tri = [
      [400, 250],
      [600, 250],
      [500, 420],
    ];
    await drawPolygon(page, tri);
    await waitFor(() => count(sent, "plume_add") === 1);
    await bar.getByRole("button", { name: "+ Add plume" }).waitFor();
    const listed = (await bridge.invoke("layer_plumes_indexed", { layerId: ids["Plumes 1"] })).value;
    assert.equal(listed.length, 1);
    assert.equal(listed[0].vertices.length, 4, "the ring is stored closed");
    assert.deepEqual(listed[0].vertices[0], listed[0].vertices[3]);
    assert.deepEqual(sent.find((c) => c.cmd === "plume_add").args.name, null);
    await waitFor(async () => (await renderedCount(page, `layer-${ids["Plumes 1"]}-plume-line`)) > 0);
    await s.screenshot("shapes-plume-drawn");

    // Select the plume, then drag one vertex: one update that moves that
    // vertex alone. The map has fitted the new plume: screen places are
    // taken from the stored ring, and the vertex dragged is the bottom one,
    // away from the controls along the map's top edge.
    await settle(page);
    const px = await toScreen(page, listed[0].vertices.slice(0, 3));
    const centre = [(px[0][0] + px[1][0] + px[2][0]) / 3, (px[0][1] + px[1][1] + px[2][1]) / 3];
    await page.mouse.click((await canvasBox(page)).x + centre[0], (await canvasBox(page)).y + centre[1]);
    await bar.getByRole("button", { name: "Delete" }).waitFor();
    await drag(page, px[1], [px[1][0] - 40, px[1][1] - 30]);
    await waitFor(() => count(sent, "plume_update") === 1);
    await page.waitForTimeout(400);
    assert.equal(count(sent, "plume_update"), 1, "one drag, one update");
    const plumeRing = async () => (await bridge.invoke("layer_plumes_indexed", { layerId: ids["Plumes 1"] })).value[0].vertices;
    await waitFor(async () => JSON.stringify((await plumeRing())[1]) !== JSON.stringify(listed[0].vertices[1]), 10000);
    const moved = await plumeRing();
    assert.notDeepEqual(moved[1], listed[0].vertices[1]);
    assert.deepEqual([moved[0], moved[2]], [listed[0].vertices[0], listed[0].vertices[2]]);
    assert.deepEqual(moved[moved.length - 1], moved[0]);
    assert.equal(count(sent, "plume_reset_derived"), 0);

    await bar.getByRole("button", { name: "Done" }).click();
    await waitFor(() => count(sent, "plume_reset_derived") === 1);
    assert.deepEqual(sent.find((c) => c.cmd === "plume_reset_derived").args, { layerId: ids["Plumes 1"], idxs: [0] });
    assert.equal(await bar.count(), 0);
    await page.waitForTimeout(300);
    assert.equal(count(sent, "plume_reset_derived"), 1);

    // The panel lists the plume without a flow rate.
    await row(page, "Plumes 1").locator("button.expander").click();
    const entry = row(page, "Plumes 1").locator(".plume-entry");
    await entry.waitFor();
    assert.match(await entry.innerText(), /1\s*Plume 1\s*—/);
    // The pointer on the entry outlines the plume on the map.
    await entry.hover();
    await waitFor(async () => (await renderedCount(page, "shape-hover-line")) > 0);
    await page.mouse.move(700, 600);
    await waitFor(async () => (await renderedCount(page, "shape-hover-line")) === 0);
    // "Show flux planes" gives the map the layer's chords (none before a run).
    const fluxSource = `layer-${ids["Plumes 1"]}-flux-src`;
    const hasSource = () => page.evaluate((id) => window.__QV_MAP__.getSource(id) !== undefined, fluxSource);
    await row(page, "Plumes 1").getByLabel("Show flux planes").check();
    await waitFor(hasSource);
    await row(page, "Plumes 1").getByLabel("Show flux planes").uncheck();
    await waitFor(async () => !(await hasSource()));

    // A double-click on the drawn plume edits it with the plume selected;
    // the Delete key removes it.
    await settle(page);
    const [c2] = await toScreen(page, [centroid(moved.slice(0, 3))]);
    await page.mouse.dblclick((await canvasBox(page)).x + c2[0], (await canvasBox(page)).y + c2[1]);
    await bar.getByRole("button", { name: "Delete" }).waitFor();
    assert.match(await bar.innerText(), /Editing layer\s+Plumes 1/);
    await page.keyboard.press("Delete");
    await waitFor(() => count(sent, "plume_delete") === 1);
    assert.deepEqual(sent.find((c) => c.cmd === "plume_delete").args, { layerId: ids["Plumes 1"], idx: 0 });
    await row(page, "Plumes 1").getByText("no plumes yet").waitFor();
    await bar.getByRole("button", { name: "Done" }).click();
    await page.waitForTimeout(300);
    assert.equal(count(sent, "plume_reset_derived"), 1, "nothing edited, no reset");

    // Boundaries: drawn with all rings, stored and shown.
    await layerMenu(page, "Site", /^Edit shapes/);
    await bar.getByText("Click a polygon to select it.", { exact: false }).waitFor();
    await bar.getByRole("button", { name: "+ Add polygon" }).click();
    await drawPolygon(page, [
      [250, 150],
      [350, 150],
      [350, 230],
      [250, 230],
    ]);
    await waitFor(() => count(sent, "boundary_add") === 1);
    // Logged when sent: the stored outline comes with the answer.
    const boundaries = async () => (await bridge.invoke("layer_boundaries_indexed", { layerId: ids["Site"] })).value;
    await waitFor(async () => (await boundaries()).length === 1, 10000);
    const rings = (await boundaries())[0].rings;
    assert.equal(rings.length, 1);
    assert.equal(rings[0].length, 5);
    await waitFor(async () => (await renderedCount(page, `layer-${ids["Site"]}-bound-line`)) > 0);
    await s.screenshot("shapes-boundary-editing");
    await bar.getByRole("button", { name: "Done" }).click();
    assert.equal(count(sent, "plume_reset_derived"), 1, "a boundary layer sends no reset");
    assert.equal(chunks.length, 2, "the drawing tool is fetched once");
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

test("place a leak on a sensor point and remove it", async (t) => {
  const s = await session({ webgl: true });
  try {
    const { page, bridge } = s;
    mkdirSync(path.join(s.root, "data", "templates"), { recursive: true });
    copyFileSync(SENSOR_TEMPLATE, path.join(s.root, "data", "templates", "test_sensor.yaml"));
    const opened = await openProject(t, s, [
      ["Flight", "sensor"],
      ["Leaks 1", "leaks"],
    ]);
    if (!opened) return;
    const { ids, sent } = opened;
    const log = path.join(FIXTURES, "flight.csv");
    const ingest = await bridge.invoke("ingest_csv", {
      layerId: ids["Flight"],
      path: log,
      templateName: "Test sensor",
      prewarm: false,
    });
    assert.equal(ingest.ok, true, JSON.stringify(ingest));
    await openMap(page, bridge);
    const sensorLayer = `layer-${ids["Flight"]}-sensor`;
    await waitFor(async () => (await renderedCount(page, sensorLayer)) === 3, 15000);

    await layerMenu(page, "Leaks 1", /^Place leaks/);
    const bar = page.getByRole("toolbar", { name: "shape-toolbar" });
    await bar.getByText("Click a sensor point to add a leak there; click a leak to remove it.").waitFor();
    assert.match(await bar.innerText(), /Placing leaks in\s+Leaks 1/);
    await waitFor(() => count(sent, "leak_points_list") === 1);

    const at = await page.evaluate(() => window.__QV_MAP__.project([7.0, 45.001]));
    const box = await canvasBox(page);
    // Empty map: nothing is added.
    await page.mouse.click(box.x + 20, box.y + box.height - 20);
    await page.waitForTimeout(300);
    assert.equal(count(sent, "leak_point_add"), 0);

    await page.mouse.click(box.x + at.x, box.y + at.y);
    await waitFor(() => count(sent, "leak_point_add") === 1);
    const add = sent.find((c) => c.cmd === "leak_point_add").args;
    assert.equal(add.layerId, ids["Leaks 1"]);
    assert.equal(add.value, 812.5);
    assert.ok(Math.abs(add.lat - 45.001) < 1e-6 && Math.abs(add.lon - 7.0) < 1e-6, JSON.stringify(add));
    // The add is logged when the page sends it; its answer comes later.
    const listed = async () => (await bridge.invoke("leak_points_list", { layerId: ids["Leaks 1"] })).value;
    await waitFor(async () => (await listed()).length === 1, 10000);
    let leaks = await listed();
    assert.equal(leaks.length, 1);
    await waitFor(async () => (await renderedCount(page, `layer-${ids["Leaks 1"]}-sensor`)) === 1, 10000);
    await s.screenshot("shapes-leak-placed");
    // A click a few pixels off the leak removes it. The map fits the leak
    // layer once it has rows, so the leak is looked up again.
    await page.waitForTimeout(500);
    await page.waitForFunction(() => !window.__QV_MAP__.isMoving() && window.__QV_MAP__.loaded());
    const leakAt = await page.evaluate(() => window.__QV_MAP__.project([7.0, 45.001]));
    await page.mouse.click(box.x + leakAt.x + 6, box.y + leakAt.y + 4);
    await waitFor(() => count(sent, "leak_point_remove") === 1);
    assert.deepEqual(sent.find((c) => c.cmd === "leak_point_remove").args, { layerId: ids["Leaks 1"], idx: leaks[0].idx });
    await waitFor(async () => (await listed()).length === 0, 10000);
    assert.deepEqual(await listed(), []);
    assert.equal(count(sent, "leak_point_add"), 1);

    await bar.getByRole("button", { name: "Done" }).click();
    assert.equal(await bar.count(), 0);
    assert.equal(count(sent, "leak_points_list"), 1, "the list is read once per placing");
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});
