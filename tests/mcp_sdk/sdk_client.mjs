// The official Model Context Protocol client against the tool server:
// starts the test server (argument 1), connects over Streamable HTTP with
// the bearer token, initializes, lists the tools and calls the test tools.
// Then starts it again with the application's sixteen tools on a survey
// project: checks every input schema with Ajv (the SDK's own validator),
// calls each inspection tool, runs each analysis tool and checks that
// every structuredContent equals the parsed text content.
// Exits non-zero on the first failed check.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv from "ajv";
import Ajv2020 from "ajv/dist/2020.js";

const serverPath = process.argv[2];
if (!serverPath) {
  console.error("usage: node sdk_client.mjs <qv_mcp_test_server>");
  process.exit(2);
}

// Starts the test server with the given flags; resolves with the process
// and its status line.
async function startServer(args) {
  const child = spawn(serverPath, args, { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`test server exited with ${code}`)));
  });
  const st = JSON.parse(line);
  assert.equal(st.running, true, line);
  return { child, status: st };
}

async function stopServer(child) {
  child.stdin.end();
  await new Promise((resolve) => child.once("exit", resolve));
}

function connectTo(st, token) {
  const transport = new StreamableHTTPClientTransport(new URL(st.boundAddr), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "quorvane-sdk-check", version: "1.0.0" });
  return { client, connected: client.connect(transport) };
}

const { child: server, status } = await startServer([]);
const connect = (token) => connectTo(status, token);

try {
  const { client, connected } = connect(status.token);
  await connected;
  assert.deepEqual(client.getServerVersion(), { name: "quorvane", version: "0.1.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ["echo", "slow", "refuse", "fail", "throw", "project"],
  );
  assert.deepEqual(tools[0].inputSchema.required, ["text"]);

  const echo = await client.callTool({ name: "echo", arguments: { text: "hello", times: 2 } });
  assert.equal(echo.isError, false);
  assert.deepEqual(echo.structuredContent, { text: "hello", times: 2 });
  assert.deepEqual(echo.content, [{ type: "text", text: '{"text":"hello","times":2}' }]);

  const refused = await client.callTool({ name: "project", arguments: {} });
  assert.equal(refused.isError, true);
  assert.deepEqual(refused.content, [
    { type: "text", text: "no project is currently open in the app" },
  ]);

  await assert.rejects(client.callTool({ name: "nope", arguments: {} }), /unknown tool: nope/);
  await assert.rejects(client.callTool({ name: "throw", arguments: {} }), /tool task panicked: boom/);
  await client.ping();
  await client.close();

  // The wrong token is refused before anything else.
  const wrong = connect("x".repeat(43));
  await assert.rejects(wrong.connected);

  console.log("official client: initialize, tools/list, tools/call and ping passed");
} finally {
  await stopServer(server);
}

// ---------------------------------------------------------------------------
// The application's tools on the survey project.

const TOOL_NAMES = [
  "project_info",
  "project_open",
  "prewarm_tiles",
  "list_layers",
  "list_layer_files",
  "layer_bbox",
  "layer_value_quantiles",
  "layer_columns",
  "layer_sample_rows",
  "layer_wind_geojson",
  "list_templates",
  "list_algorithms",
  "run_lateral_correction",
  "run_leak_detection",
  "run_plume_q",
  "run_track_segmentation",
];

// Every bound of a schema is a JSON integer, at any depth.
function checkIntegerBounds(schema, where) {
  if (schema === null || typeof schema !== "object") return;
  for (const [key, value] of Object.entries(schema)) {
    if (["minimum", "maximum", "exclusiveMinimum"].includes(key)) {
      assert.ok(Number.isInteger(value), `${where}.${key} = ${value}`);
    }
    checkIntegerBounds(value, `${where}.${key}`);
  }
}

// Valid under draft-07 and draft 2020-12 alike, strictly (unknown keywords
// and misplaced bounds refused), and usable to validate arguments.
function checkSchema(tool) {
  for (const Validator of [Ajv, Ajv2020]) {
    const ajv = new Validator({ strict: true, allowUnionTypes: true });
    assert.ok(ajv.validateSchema(tool.inputSchema), `${tool.name}: ${ajv.errorsText(ajv.errors)}`);
    ajv.compile(tool.inputSchema);
  }
  const s = tool.inputSchema;
  assert.equal(s.type, "object", tool.name);
  assert.equal(s.additionalProperties, false, tool.name);
  assert.equal(typeof s.properties, "object", tool.name);
  if ("required" in s) assert.ok(s.required.length > 0, tool.name);
  checkIntegerBounds(s, tool.name);
}

async function checkApplicationTools() {
  const { child, status: st } = await startServer(["--survey"]);
  try {
    const { client, connected } = connectTo(st, st.token);
    await connected;

    // One tool call: the result must not be an error, its text is the
    // value's compact JSON, and an object value is also the
    // structuredContent (the protocol has no structured arrays or null).
    const call = async (name, args = {}) => {
      const r = await client.callTool({ name, arguments: args });
      assert.equal(r.isError, false, `${name}: ${JSON.stringify(r.content)}`);
      assert.equal(r.content.length, 1);
      assert.equal(r.content[0].type, "text");
      const value = JSON.parse(r.content[0].text);
      if (value !== null && typeof value === "object" && !Array.isArray(value)) {
        assert.deepEqual(r.structuredContent, value, name);
      } else {
        assert.equal(r.structuredContent, undefined, name);
      }
      return value;
    };
    const refused = async (name, args) => {
      const r = await client.callTool({ name, arguments: args });
      assert.equal(r.isError, true, name);
      assert.equal(r.structuredContent, undefined);
      return r.content[0].text;
    };

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      TOOL_NAMES,
    );
    for (const tool of tools) {
      assert.ok(tool.description.length > 20, tool.name);
      checkSchema(tool);
    }

    // Nothing open yet; the survey is on the recent list.
    assert.deepEqual(await call("project_info"), { dir: null, isOpen: false, schemaVersion: null });
    assert.equal(
      await refused("list_layers", {}),
      "no project is currently open in the app",
    );
    assert.match(
      await refused("project_open", { name: "nowhere" }),
      /^no recent project named "nowhere"; known projects: Survey-Site$/,
    );
    const opened = await call("project_open", { name: "survey-SITE" });
    assert.match(opened.dir, /Survey-Site$/);
    assert.equal(opened.schemaVersion, 2);
    assert.ok(Number.isInteger(opened.openMs));
    assert.equal((await call("project_info")).isOpen, true);

    const layers = await call("list_layers", {});
    assert.deepEqual(
      layers.map((l) => [l.name, l.kind]),
      [
        ["survey", "sensor"],
        ["wind", "wind"],
        ["plumes", "plumes"],
        ["site", "boundaries"],
        ["sniffer", "sensor"],
      ],
    );
    const id = Object.fromEntries(layers.map((l) => [l.name, l.id]));
    const surveyRows = layers[0].rowCount;

    const prewarm = await call("prewarm_tiles", {});
    assert.equal(prewarm.layers, 2);
    assert.equal(prewarm.tilesFailed, 0);
    assert.ok(prewarm.tilesBuilt > 0 && prewarm.tilesBuilt <= 512);

    const files = await call("list_layer_files", { layerId: id.survey });
    assert.deepEqual(
      files.map((f) => f.displayName),
      ["flight-a.csv", "flight-b.csv"],
    );
    const box = await call("layer_bbox", { layerId: id.survey });
    assert.ok(box.minLat < box.maxLat && box.minLon < box.maxLon);
    const q = await call("layer_value_quantiles", { layerId: id.survey, quantiles: [0.5] });
    assert.equal(q.min, q.values[0]);
    const cols = await call("layer_columns", { layerId: id.survey });
    assert.deepEqual(cols.extras, ["gpsSats", "temperatureC"]);
    assert.equal(cols.firstClass.length, 10);
    const rows = await call("layer_sample_rows", { layerId: id.survey, n: 3 });
    assert.equal(rows.length, 3);
    assert.deepEqual(rows[0].extras, { gpsSats: 12, temperatureC: 21.5 });
    const windRows = await call("layer_sample_rows", { layerId: id.wind });
    assert.equal(windRows.length, 6);
    const geo = await call("layer_wind_geojson", { layerId: id.wind });
    assert.equal(geo.type, "FeatureCollection");
    assert.equal(geo.features.length, 6);
    const templates = await call("list_templates");
    assert.equal(templates.length, 4);
    assert.ok(templates.every((t) => t.sourceHint === "bundled"));
    const algorithms = await call("list_algorithms");
    assert.deepEqual(
      algorithms.map((a) => a.tool),
      ["run_lateral_correction", "run_leak_detection", "run_track_segmentation", "run_plume_q"],
    );

    const lateral = await call("run_lateral_correction", { sourceLayerId: id.survey });
    assert.equal(lateral.outputLayerName, "survey_corrected");
    assert.equal(lateral.rowCount + lateral.skippedCount, surveyRows);
    const leaks = await call("run_leak_detection", {
      sourceLayerId: id.survey,
      windLayerId: id.wind,
      boundaryLayerId: id.site,
    });
    assert.equal(leaks.outputLayerName, "survey_leaks_300");
    assert.ok(leaks.leakCount >= 1);
    const plume = await call("run_plume_q", {
      sourceLayerId: id.survey,
      windLayerId: id.wind,
      plumeLayerId: id.plumes,
      overrides: { nPlanes: 8 },
    });
    assert.equal(plume.shapes.length, 1);
    assert.equal(plume.shapes[0].error, null);
    assert.equal(plume.shapes[0].nPlanesTotal, 8);
    assert.ok(plume.shapes[0].qKgPerHour > 0);
    const tracks = await call("run_track_segmentation", {
      sourceLayerId: id.survey,
      outputLayerName: "  lines ",
    });
    assert.equal(tracks.outputLayerName, "lines");
    assert.equal(tracks.fileCount, 2);
    assert.equal(tracks.rowCount + tracks.unclassifiedCount, surveyRows);

    // The new layers are there, with their rows.
    const after = await call("list_layers");
    const byName = Object.fromEntries(after.map((l) => [l.name, l]));
    assert.equal(byName.survey_corrected.rowCount, lateral.rowCount);
    assert.equal(byName.survey_leaks_300.kind, "leaks");
    assert.equal(byName.survey_leaks_300.rowCount, leaks.leakCount);
    assert.equal(byName.lines.rowCount, tracks.rowCount);

    // Refusals, and arguments the record cannot take.
    assert.match(
      await refused("run_plume_q", {
        sourceLayerId: id.sniffer,
        windLayerId: id.wind,
        plumeLayerId: id.plumes,
      }),
      /^plume: source layer \d+ holds point-source \(sniffer\) readings/,
    );
    assert.match(
      await refused("run_track_segmentation", { sourceLayerId: id.wind }),
      /^track segmentation: source layer \d+ must be a SENSOR layer \(got Wind\)$/,
    );
    await assert.rejects(
      client.callTool({ name: "run_plume_q", arguments: { sourceLayerId: id.survey } }),
      /missing field `windLayerId`/,
    );
    await assert.rejects(
      client.callTool({
        name: "run_leak_detection",
        arguments: { sourceLayerId: id.survey, overrides: { dbscanEpsM: 0 } },
      }),
      /leak detection: `dbscanEpsM` must be a positive finite number/,
    );
    assert.equal((await call("list_layers")).length, after.length);
    await client.close();
  } finally {
    await stopServer(child);
  }
}

await checkApplicationTools();
console.log("official client: the sixteen application tools passed");
