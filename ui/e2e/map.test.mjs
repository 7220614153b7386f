// The map view over a project ingested for real through the bridge: points
// from real tiles, layers in their stacking order, tile addresses that move
// only with the data, the hover popup, the 3D view, names shown as text;
// and the frame times while panning over a prewarmed larger project.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { basemapStub, requireCommands, session, waitFor } from "./harness.mjs";

const MAP_COMMANDS = [
  "project_new",
  "layer_create",
  "ingest_csv",
  "ingest_csv_wind",
  "boundary_add",
  "plume_add",
  "layer_wind_geojson",
  "layer_boundaries_geojson",
  "layer_plumes_geojson",
  "sensor_alt_baseline",
  "prewarm_sensor_layer",
];

const SENSOR_TEMPLATE = "Pergam Falcon Plus (position CSV)";
const WIND_TEMPLATE = "E2 anemometer (tripod CSV)";
const LAT0 = 47.5;
const LON0 = 8.25;

// A survey of `rows` readings on a square grid `step` degrees apart, one
// second apart, the readings rising and falling along the rows.
function sensorCsv(rows, { step = 5e-5, lat0 = LAT0, lon0 = LON0, base = 0 } = {}) {
  const side = Math.ceil(Math.sqrt(rows));
  const lines = ["Pitch,Roll,Heading,Latitude,Longitude,Date,Time,Altitude,ALT:Altitude,Velocity,GAS:Methane"];
  for (let i = 0; i < rows; i++) {
    const r = Math.floor(i / side);
    const c = i % side;
    const s = base + i;
    const time = `${String(Math.floor(s / 3600) % 24).padStart(2, "0")}:${String(Math.floor(s / 60) % 60).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}.000`;
    const value = (10 + 40 * Math.abs(Math.sin(i / 17))).toFixed(2);
    lines.push(`0.5,0.2,90,${(lat0 + r * step).toFixed(7)},${(lon0 + c * step).toFixed(7)},2024/05/06,${time},${500 + (i % 25)},${30 + (i % 10)},5,${value}`);
  }
  return lines.join("\n") + "\n";
}

function windCsv(samples) {
  const lines = [
    "tripod_id,latitude,longitude,height,UTC_timestamp,wind_speed,wind_direction",
    "char,Deg,Deg,m,yyyy-MM-dd HH:mm:ss,m/s,Deg",
  ];
  samples.forEach(([lat, lon, speed, dir], i) => {
    lines.push(`T1,${lat},${lon},10,2024-05-06 10:00:${String(i).padStart(2, "0")},${speed},${dir}`);
  });
  return lines.join("\n") + "\n";
}

async function ok(bridge, cmd, args) {
  const r = await bridge.invoke(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.error)}`);
  return r.value;
}

// A project with a sensor layer of `rows` points, and optionally wind,
// boundary and plume layers over it; the page is left on its workspace.
async function ingestProject(s, rows, withShapes) {
  const { bridge } = s;
  await bridge.invoke("tos_accept");
  await bridge.invoke("onboarding_mark_seen");
  await ok(bridge, "project_new", { path: path.join(s.root, "site") });
  const sensor = await ok(bridge, "layer_create", { name: "Flight <b>A</b>", kind: "sensor" });
  const csv = path.join(s.root, "flight-a.csv");
  writeFileSync(csv, sensorCsv(rows));
  await ok(bridge, "ingest_csv", { layerId: sensor.id, path: csv, templateName: SENSOR_TEMPLATE, prewarm: false });
  const ids = { sensor: sensor.id };
  if (!withShapes) return ids;
  const side = Math.ceil(Math.sqrt(rows));
  const half = Math.floor(side / 2);
  const mid = [LAT0 + half * 5e-5, LON0 + half * 5e-5];
  const wind = await ok(bridge, "layer_create", { name: "Wind", kind: "wind" });
  const wcsv = path.join(s.root, "wind.csv");
  writeFileSync(wcsv, windCsv([[mid[0], mid[1], 6, 350], [LAT0, LON0, 3, 90]]));
  await ok(bridge, "ingest_csv_wind", {
    layerId: wind.id,
    paths: [wcsv],
    templateName: WIND_TEMPLATE,
    options: { averageSingle: false },
  });
  const far = side * 5e-5;
  const ring = [
    [LON0 - 1e-4, LAT0 - 1e-4],
    [LON0 + far, LAT0 - 1e-4],
    [LON0 + far, LAT0 + far],
    [LON0 - 1e-4, LAT0 + far],
    [LON0 - 1e-4, LAT0 - 1e-4],
  ];
  const bound = await ok(bridge, "layer_create", { name: "Sites", kind: "boundaries" });
  await ok(bridge, "boundary_add", { layerId: bound.id, name: "<img src=x onerror=window.__pwned=1>", rings: [ring] });
  const plumes = await ok(bridge, "layer_create", { name: "Plumes", kind: "plumes" });
  await ok(bridge, "plume_add", { layerId: plumes.id, name: "<b>P1</b>", vertices: ring.slice(0, 4) });
  return { ...ids, wind: wind.id, bound: bound.id, plumes: plumes.id, mid };
}

async function openWorkspace(s) {
  await s.page.goto(s.bridge.url, { timeout: 60000 });
  await s.page.locator(".workflow-bar").waitFor();
  await s.page.waitForFunction(() => window.__QV_MAP__?.isStyleLoaded(), null, { timeout: 20000 });
}

// Rendered features of the named map layers.
function rendered(page, layers) {
  return page.evaluate((ls) => {
    const map = window.__QV_MAP__;
    const have = ls.filter((l) => map.getLayer(l));
    return have.length ? map.queryRenderedFeatures({ layers: have }).length : 0;
  }, layers);
}

async function idle(page) {
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const map = window.__QV_MAP__;
        if (map.loaded() && !map.isMoving()) resolve();
        else map.once("idle", () => resolve());
      }),
  );
}

test("the map draws a project's layers from real tiles, hints, 3D and tile addresses", async (t) => {
  const stub = await basemapStub();
  const s = await session({
    webgl: true,
    initScript: `window.__QV_BASEMAP_URLS__ = ${JSON.stringify({ osm: stub.template("osm"), gmaps: stub.template("sat") })};`,
  });
  try {
    if (!(await requireCommands(t, s, MAP_COMMANDS))) return;
    const { page, bridge } = s;
    // Few enough points that every one is in its raw tile.
    const ids = await ingestProject(s, 225, true);
    const tileUrls = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname.startsWith("/tile/")) tileUrls.push(r.url());
    });
    const consoleErrors = [];
    const consoleWarnings = [];
    page.on("console", (m) => {
      if (m.type() === "error") consoleErrors.push(m.text());
      if (m.type() === "warning") consoleWarnings.push(m.text());
    });
    await openWorkspace(s);

    // Fitted to the sensor layer, whose tiles draw its points.
    const sensorLayer = `layer-${ids.sensor}-sensor`;
    await waitFor(async () => (await rendered(page, [sensorLayer])) > 100, 20000);
    await idle(page);

    // Sources and layers by name, stacked points < boundaries < plumes < wind.
    const style = await page.evaluate(() => {
      const st = window.__QV_MAP__.getStyle();
      return { sources: Object.keys(st.sources), layers: st.layers.map((l) => l.id) };
    });
    for (const id of [ids.sensor, ids.wind, ids.bound, ids.plumes]) {
      assert.ok(style.sources.includes(`layer-${id}`), `source layer-${id}`);
    }
    assert.ok(style.sources.includes("osm"));
    const at = (id) => style.layers.indexOf(id);
    assert.equal(at("background"), 0);
    assert.equal(at("osm"), 1);
    const order = [
      sensorLayer,
      `layer-${ids.bound}-bound-fill`,
      `layer-${ids.bound}-bound-line`,
      `layer-${ids.plumes}-plume-fill`,
      `layer-${ids.plumes}-plume-line`,
      `layer-${ids.wind}-wind`,
    ];
    for (const id of order) assert.ok(at(id) > 0, `${id} in the style`);
    assert.deepEqual([...order].sort((a, b) => at(a) - at(b)), order);
    assert.ok((await rendered(page, [`layer-${ids.wind}-wind`])) >= 1, "wind arrows drawn");
    assert.ok((await rendered(page, [`layer-${ids.bound}-bound-line`])) >= 1, "boundary drawn");
    assert.ok(stub.requests > 0, "basemap asked of the local stub");
    await s.screenshot("map-2d");

    // Tile addresses carry the attribute and revision; none asked twice.
    assert.ok(tileUrls.length > 0);
    for (const u of tileUrls) assert.match(u, new RegExp(`/tile/${ids.sensor}/value/\\d+/\\d+/\\d+\\.mvt\\?k=r0$`));
    assert.equal(new Set(tileUrls).size, tileUrls.length, "a tile asked twice");

    // Palette: same addresses, no new requests; attribute: new addresses.
    const before = tileUrls.length;
    const panel = page.locator(".color-controls");
    await panel.locator("select").nth(1).selectOption("blackhot");
    await page.mouse.move(5, 5);
    await idle(page);
    await page.evaluate(() => window.__QV_MAP__.panBy([120, 0], { duration: 0 }));
    await idle(page);
    await page.evaluate(() => window.__QV_MAP__.panBy([-120, 0], { duration: 0 }));
    await idle(page);
    assert.equal(new Set(tileUrls).size, tileUrls.length, "a tile asked again for an unchanged revision");
    assert.ok(tileUrls.slice(before).every((u) => !tileUrls.slice(0, before).includes(u)));
    await panel.locator("select").nth(0).selectOption("altitude");
    await waitFor(() => tileUrls.some((u) => u.includes(`/tile/${ids.sensor}/altitude/`)), 10000);
    await panel.locator("select").nth(0).selectOption("value");
    await idle(page);
    // The value tiles must be drawn again before the hover can find a point:
    // on a slow machine they arrive after the map first goes idle.
    await waitFor(async () => (await rendered(page, [`layer-${ids.sensor}-sensor`])) > 0, 20000);

    // Hover over the wind sample, which sits on a point inside the boundary:
    // point, wind and boundary sections; names as text.
    const spot = await page.evaluate(([lat, lon]) => {
      const map = window.__QV_MAP__;
      const p = map.project([lon, lat]);
      const r = map.getCanvas().getBoundingClientRect();
      return { x: r.left + p.x, y: r.top + p.y };
    }, ids.mid);
    await page.mouse.move(spot.x, spot.y);
    const hint = page.locator(".maplibregl-popup .map-hint");
    await hint.waitFor();
    const sections = await hint.locator(".hint-section").evaluateAll((els) =>
      els.map((e) => ({
        kind: e.dataset.kind,
        header: e.querySelector(".hint-header").textContent,
        lines: [...e.querySelectorAll(".hint-line")].map((l) => l.textContent),
      })),
    );
    assert.deepEqual(
      sections.map((x) => x.kind),
      ["point", "wind", "boundary"],
    );
    assert.equal(sections[0].header, "Flight <b>A</b>");
    assert.match(sections[0].lines[0], /^\d+\.\d$/);
    assert.deepEqual(sections[1].lines, ["6.0 m/s", "350° (N)"]);
    assert.equal(sections[2].lines[0], "<img src=x onerror=window.__pwned=1>");
    assert.equal(await hint.locator("img, b").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await s.screenshot("map-hover");
    // A move of the map carries the hint's place away from the pointer: the
    // hint goes with it.
    await page.evaluate(() => window.__QV_MAP__.panBy([0, 150], { duration: 0 }));
    await hint.waitFor({ state: "detached", timeout: 5000 });
    await page.evaluate(() => window.__QV_MAP__.panBy([0, -150], { duration: 0 }));
    await idle(page);
    await page.mouse.move(5, 5);

    // New rows through the panel: the layer's tile address moves to r1.
    const more = path.join(s.root, "flight-a2.csv");
    writeFileSync(more, sensorCsv(50, { lat0: LAT0 + 0.0005, base: 1000 }));
    await bridge.queueDialogs([more]);
    const row = page.locator("li.layer", { has: page.locator(".layer-name", { hasText: "Flight <b>A</b>" }) });
    await row.getByRole("button", { name: "layer-menu" }).click();
    await row.getByRole("menuitem", { name: "Add files…" }).click();
    await waitFor(() => tileUrls.some((u) => u.endsWith("?k=r1")), 20000);

    // The 3D view: the overlay's canvas, the pitch, the records.
    await page.getByRole("button", { name: "3D" }).click();
    await waitFor(() => page.evaluate(() => window.__QV_MAP__.getPitch() > 50), 5000);
    await page.locator(".map-area canvas#deckgl-overlay, .map-area .deck-widget-container, .map-area canvas:not(.maplibregl-canvas)").first().waitFor({ state: "attached" });
    assert.equal(await page.evaluate((id) => window.__QV_MAP__.getLayoutProperty(id, "visibility"), sensorLayer), "none");
    await waitFor(async () => {
      const calls = (await bridge.state()).calls.filter((c) => c.cmd === "record_activity");
      return calls.some((c) => c.args.action === "map.3d.overlay");
    }, 10000);
    const records = (await bridge.state()).calls.filter((c) => c.cmd === "record_activity").map((c) => c.args);
    assert.deepEqual(records.find((r) => r.action === "map.3d"), { action: "map.3d", detail: { on: true } });
    assert.deepEqual(records.find((r) => r.action === "map.3d.overlay"), { action: "map.3d.overlay", detail: { layers: 1 } });
    await page.waitForTimeout(1500);
    assert.deepEqual(consoleWarnings.filter((w) => w.startsWith("3D:") || w.startsWith("map:")), []);
    await s.screenshot("map-3d");
    await page.getByRole("button", { name: "2D" }).click();
    await waitFor(() => page.evaluate(() => window.__QV_MAP__.getPitch() === 0), 5000);
    assert.equal(await page.evaluate((id) => window.__QV_MAP__.getLayoutProperty(id, "visibility"), sensorLayer), "visible");
    // However often the view goes back to 2D, a renderer error is logged once.
    for (let i = 0; i < 2; i++) {
      await page.getByRole("button", { name: "3D" }).click();
      await page.getByRole("button", { name: "2D" }).click();
    }
    await waitFor(() => page.evaluate(() => window.__QV_MAP__.getPitch() === 0), 5000);
    await page.evaluate(() => window.__QV_MAP__.fire("error", { error: new Error("probe failure") }));
    assert.deepEqual(consoleWarnings.filter((w) => w.includes("probe failure")), ["map: probe failure"]);
    // The navigation control keeps its compass.
    assert.equal(await page.locator(".maplibregl-ctrl-compass").count(), 1);

    const prefs = await ok(bridge, "ui_prefs_get", {});
    assert.deepEqual(JSON.parse(prefs), { basemapId: "osm", is3D: false });
    assert.deepEqual(s.pageErrors, []);
    assert.deepEqual(consoleErrors.filter((e) => !/favicon/.test(e)), []);
  } finally {
    await s.close();
    await stub.close();
  }
});

// Frame times while panning: the same pans over an empty map first (the
// floor of this machine in this run), then over a prewarmed project of
// QV_MAP_BENCH_ROWS points. Reported, never asserted.
test("frame times while panning over a prewarmed project", async (t) => {
  const rows = Number(process.env.QV_MAP_BENCH_ROWS ?? 200000);
  const s = await session({ webgl: true });
  try {
    if (!(await requireCommands(t, s, MAP_COMMANDS))) return;
    const { page, bridge } = s;
    const pan = () =>
      page.evaluate(async () => {
        const map = window.__QV_MAP__;
        const times = [];
        let last = performance.now();
        let done = false;
        const tick = (now) => {
          times.push(now - last);
          last = now;
          if (!done) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        for (let i = 0; i < 120; i++) {
          map.panBy([i % 40 < 20 ? 25 : -25, i % 60 < 30 ? 10 : -10], { duration: 0 });
          await new Promise((r) => requestAnimationFrame(r));
        }
        done = true;
        times.sort((a, b) => a - b);
        const q = (f) => times[Math.min(times.length - 1, Math.floor(f * times.length))];
        return { frames: times.length, p50: q(0.5), p95: q(0.95), max: times[times.length - 1] };
      });

    await bridge.invoke("tos_accept");
    await bridge.invoke("onboarding_mark_seen");
    await ok(bridge, "project_new", { path: path.join(s.root, "empty") });
    await openWorkspace(s);
    // No point layer yet: no colour controls.
    assert.equal(await page.locator(".color-controls").count(), 0);
    // A build without a satellite address: OpenStreetMap with its credit,
    // and a satellite button that says why it cannot be chosen.
    const satellite = page.getByRole("button", { name: "Satellite" });
    assert.equal(await satellite.getAttribute("aria-disabled"), "true");
    assert.equal(await satellite.getAttribute("title"), "Satellite imagery is not configured in this build");
    await satellite.click({ force: true });
    assert.equal(await page.getByRole("button", { name: "Topo" }).getAttribute("aria-pressed"), "true");
    assert.equal(await page.locator(".map-attribution").textContent(), "© OpenStreetMap contributors");
    assert.equal(await page.evaluate(() => window.__QV_MAP__.getSource("osm")?.tiles?.[0]), s.basemap.template("osm"));
    await page.evaluate(([lon, lat]) => window.__QV_MAP__.jumpTo({ center: [lon, lat], zoom: 15 }), [LON0, LAT0]);
    const floor = await pan();

    const started = Date.now();
    const ids = await ingestProject(s, rows, false);
    await ok(bridge, "prewarm_sensor_layer", { layerId: ids.sensor });
    const ingestMs = Date.now() - started;
    await openWorkspace(s);
    await waitFor(async () => (await rendered(page, [`layer-${ids.sensor}-sensor`])) > 0, 60000);
    await idle(page);
    const loaded = await pan();
    const line =
      `map pan over ${rows} points: ${loaded.frames} frames, p50 ${loaded.p50.toFixed(1)} ms, ` +
      `p95 ${loaded.p95.toFixed(1)} ms, max ${loaded.max.toFixed(1)} ms; empty map p50 ${floor.p50.toFixed(1)} ms, ` +
      `p95 ${floor.p95.toFixed(1)} ms; ratio p95 ${(loaded.p95 / floor.p95).toFixed(2)}; ingest+prewarm ${ingestMs} ms`;
    t.diagnostic(line);
    console.log(line);
    await s.screenshot("map-large");
  } finally {
    await s.close();
  }
});

test("Close Project gives back the map's sources, layers, listeners, tiles, GPU objects and memory", async (t) => {
  const s = await session({ webgl: true });
  try {
    if (!(await requireCommands(t, s, MAP_COMMANDS))) return;
    const { page, bridge } = s;
    const ids = await ingestProject(s, 3000, true);
    await ok(bridge, "project_close", {});
    await page.goto(bridge.url, { timeout: 60000 });
    const cdp = await page.context().newCDPSession(page);
    // The page's heap after a full collection, and the listeners on its
    // window and document (not those of the test tool's own script).
    const settled = async () => {
      await page.waitForTimeout(500);
      for (let i = 0; i < 3; i++) await cdp.send("HeapProfiler.collectGarbage");
      const { usedSize } = await cdp.send("Runtime.getHeapUsage");
      const listeners = [];
      for (const what of ["window", "document"]) {
        const { result } = await cdp.send("Runtime.evaluate", { expression: what });
        const got = (await cdp.send("DOMDebugger.getEventListeners", { objectId: result.objectId })).listeners;
        await cdp.send("Runtime.releaseObject", { objectId: result.objectId });
        const tool = new Set(got.filter((l) => l.type.startsWith("__playwright")).map((l) => l.scriptId));
        listeners.push(...got.filter((l) => !tool.has(l.scriptId)).map((l) => `${what} ${l.type}`));
      }
      return { heap: usedSize, listeners: listeners.sort(), retained: await retained() };
    };
    // The live objects of each kind the map makes: maps, their tile
    // managers and tiles (caught while a map is open), the WebGL contexts,
    // buffers, textures and vertex arrays, and the tile workers.
    const KINDS = {
      maps: "window.__qvKinds?.map",
      tileManagers: "window.__qvKinds?.tileManager",
      tiles: "window.__qvKinds?.tile",
      glContexts: "WebGL2RenderingContext.prototype",
      glBuffers: "WebGLBuffer.prototype",
      glTextures: "WebGLTexture.prototype",
      glVertexArrays: "WebGLVertexArrayObject.prototype",
      tileWorkers: "Worker.prototype",
    };
    const live = async (expression) => {
      const { result } = await cdp.send("Runtime.evaluate", { expression });
      if (!result.objectId) return 0;
      const { objects } = await cdp.send("Runtime.queryObjects", { prototypeObjectId: result.objectId });
      const { result: n } = await cdp.send("Runtime.callFunctionOn", {
        objectId: objects.objectId,
        functionDeclaration: "function () { return this.length; }",
        returnByValue: true,
      });
      await cdp.send("Runtime.releaseObject", { objectId: objects.objectId });
      await cdp.send("Runtime.releaseObject", { objectId: result.objectId });
      return n.value;
    };
    const retained = async () => {
      const out = {};
      for (const [kind, expression] of Object.entries(KINDS)) out[kind] = await live(expression);
      return out;
    };
    const recent = page.locator(".recent-item").first();
    await recent.waitFor();
    const first = await settled();

    const openAndClose = async () => {
      await recent.click();
      await page.waitForFunction(() => window.__QV_MAP__?.isStyleLoaded(), null, { timeout: 20000 });
      await waitFor(async () => (await rendered(page, [`layer-${ids.sensor}-sensor`])) > 100, 20000);
      await idle(page);
      const opened = await page.evaluate((id) => {
        const map = window.__QV_MAP__;
        // The kinds of the renderer's objects, by their prototypes (no
        // instance is kept).
        const manager = map.style.tileManagers[`layer-${id}`];
        const tile = manager.getTileByID(manager.getIds()[0]);
        window.__qvKinds ??= {
          map: Object.getPrototypeOf(map),
          tileManager: Object.getPrototypeOf(manager),
          tile: Object.getPrototypeOf(tile),
        };
        const st = map.getStyle();
        const on = Object.fromEntries(Object.entries(map._listeners ?? {}).map(([k, v]) => [k, v.length]));
        return { sources: Object.keys(st.sources).sort(), layers: st.layers.map((l) => l.id), on };
      }, ids.sensor);
      // While it is open, each kind is there (the counting sees them).
      const whileOpen = await retained();
      for (const [kind, n] of Object.entries(whileOpen)) assert.ok(n > 0, `no ${kind} while open`);
      // The opening's progress dialog goes once its tiles are prewarmed.
      await page.locator(".backdrop").waitFor({ state: "detached", timeout: 30000 });
      await page.getByRole("button", { name: "Project" }).click();
      await page.getByRole("menuitem", { name: "Close Project" }).click();
      await recent.waitFor();
      assert.equal(await page.evaluate(() => window.__QV_MAP__ === undefined), true, "the map is gone");
      return opened;
    };
    // The first opening also compiles the map's code, which stays: the
    // measure is taken after it.
    const opens = [await openAndClose()];
    const before = await settled();
    const closes = [];
    for (let round = 0; round < 3; round++) {
      opens.push(await openAndClose());
      closes.push(await settled());
    }
    // Each opening builds the same map: nothing left over from the last one.
    assert.ok(opens[0].sources.includes(`layer-${ids.plumes}`));
    for (const o of opens.slice(1)) assert.deepEqual(o, opens[0]);
    const line =
      `page heap before the first open ${(first.heap / 1e6).toFixed(1)} MB, after the first close ` +
      `${(before.heap / 1e6).toFixed(1)} MB, after each later close ` +
      `${closes.map((c) => (c.heap / 1e6).toFixed(1)).join(" / ")} MB`;
    t.diagnostic(line);
    console.log(line);
    t.diagnostic(`retained after each close: ${JSON.stringify([before, ...closes].map((c) => c.retained))}`);
    assert.deepEqual(before.listeners, first.listeners, "window and document listeners back to their start");
    for (const c of [before, ...closes]) {
      // Nothing of the closed project's map is left: no map, no tiles, no
      // GPU object, no tile worker.
      assert.deepEqual(
        c.retained,
        { maps: 0, tileManagers: 0, tiles: 0, glContexts: 0, glBuffers: 0, glTextures: 0, glVertexArrays: 0, tileWorkers: 0 },
        "objects left after Close Project",
      );
    }
    for (const c of closes) {
      assert.deepEqual(c.listeners, first.listeners, "window and document listeners back to their start");
      assert.ok(c.heap <= before.heap * 1.25, line);
    }
  } finally {
    await s.close();
  }
});
