// The workflow bar's panels through the bridge: QC of an ingested layer and
// its PDF; the tool server turned on from its dialog and reached with the
// official client through the copied snippet; an agent's project switch
// caught before a rename; the update dialog against a stub release host.
import assert from "node:assert/strict";
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { requireCommands, session, waitFor } from "./harness.mjs";

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const SDK = path.join(REPO, "tests/mcp_sdk/node_modules/@modelcontextprotocol/sdk/dist/esm");

// The tests' shared sensor template ("Test sensor": lat,lon,ts,ch4).
const SENSOR_TEMPLATE = path.join(REPO, "tests/fixtures/templates/test_sensor.yaml");

// `n` one-second rows along a line, from 2024-01-01 00:00:00 UTC.
function sensorLog(n) {
  const two = (v) => String(v).padStart(2, "0");
  let out = "lat,lon,ts,ch4\n";
  for (let i = 0; i < n; i++) {
    const ts = `2024-01-01 ${two(Math.floor(i / 3600))}:${two(Math.floor(i / 60) % 60)}:${two(i % 60)}`;
    out += `${45 + i * 1e-5},${7 + i * 1e-5},${ts},${1200 + (i % 7) * 40}\n`;
  }
  return out;
}

// A project at `dir` made through the backend, with a sensor layer `name`
// holding `rows` ingested rows when rows > 0; returns the layer id.
async function projectWithSensor(s, dir, name, rows) {
  const { bridge } = s;
  assert.equal((await bridge.invoke("project_new", { path: dir })).ok, true);
  const created = await bridge.invoke("layer_create", { name, kind: "sensor" });
  assert.equal(created.ok, true, JSON.stringify(created));
  if (rows > 0) {
    const templates = path.join(s.root, "data", "templates");
    mkdirSync(templates, { recursive: true });
    copyFileSync(SENSOR_TEMPLATE, path.join(templates, "test_sensor.yaml"));
    const csv = path.join(s.root, `${name}.csv`);
    writeFileSync(csv, sensorLog(rows));
    const ingested = await bridge.invoke("ingest_csv", {
      layerId: created.value.id,
      path: csv,
      templateName: "Test sensor",
      prewarm: false,
    });
    assert.equal(ingested.ok, true, JSON.stringify(ingested));
  }
  return created.value.id;
}

async function start(s) {
  await s.bridge.invoke("tos_accept");
  await s.bridge.invoke("onboarding_mark_seen");
  await s.page.goto(s.bridge.url);
}

test("QC of an ingested layer, its report, and the PDF export", async (t) => {
  const s = await session();
  try {
    if (!(await requireCommands(t, s, ["qc_sensor_layer", "qc_export_pdf", "ingest_csv"]))) return;
    const { page, bridge } = s;
    await projectWithSensor(s, path.join(s.root, "site"), "Flight 3", 240);
    await start(s);

    const qc = page.getByRole("button", { name: "workflow-qc" });
    await waitFor(async () => !(await qc.isDisabled()));
    await qc.click();
    const dialog = page.getByRole("dialog", { name: "qc-dialog" });
    await dialog.waitFor();
    assert.equal(await dialog.locator(".modal-title").textContent(), "Sensor data QC");
    assert.equal(await dialog.locator("select option:checked").textContent(), "Flight 3 (240 rows)");
    await dialog.getByRole("button", { name: "Run" }).click();
    const report = dialog.locator(".qc-report");
    await report.waitFor();
    const text = await report.textContent();
    assert.match(text, /Generated\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC[+-]\d/);
    assert.match(text, /LayerFlight 3/);
    assert.match(text, /Records240/);
    assert.match(text, /Collected \(UTC\)2024-01-01 00:00:00 – 00:03:59 UTC/);
    assert.match(text, /Value range1,200 – 1,440/);
    assert.ok((await dialog.locator(".qc-group").count()) >= 2);
    // The finished job leaves the progress display after a moment.
    await page.locator(".modal.progress").waitFor({ state: "detached" });
    await s.screenshot("panels-qc-report");

    const pdf = path.join(s.root, "out", "report.pdf");
    mkdirSync(path.dirname(pdf));
    await bridge.queueDialogs(pdf);
    await dialog.getByRole("button", { name: "Export PDF" }).click();
    await waitFor(() => existsSync(pdf) && readFileSync(pdf).length > 1000, 20000);
    await waitFor(async () => (await dialog.getByRole("button", { name: "Export PDF" }).isEnabled()));
    assert.equal(readFileSync(pdf).subarray(0, 5).toString(), "%PDF-");
    const calls = (await bridge.state()).calls;
    const save = calls.find((c) => c.cmd === "plugin:dialog|save" && c.args.options);
    assert.deepEqual(save.args.options, { defaultPath: "Flight 3_qc.pdf", filters: [{ name: "PDF", extensions: ["pdf"] }] });
    const exported = calls.find((c) => c.cmd === "qc_export_pdf" && c.args.outputPath);
    assert.equal(exported.args.outputPath, pdf);
    assert.equal(exported.args.result.layerName, "Flight 3");
    assert.deepEqual(calls.find((c) => c.cmd === "record_activity" && c.args.action === "tool.qc").args.detail, {
      sourceLayerId: 1,
    });

    // An export into a folder without write permission shows the command's message.
    await bridge.queueDialogs(path.join(s.root, "missing", "r.pdf"));
    await dialog.getByRole("button", { name: "Export PDF" }).click();
    await dialog.locator(".error-line").waitFor();
    assert.match(await dialog.locator(".error-line").textContent(), /^io: /);
    assert.equal(await report.isVisible(), true);

    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

// A port nobody listens on now.
async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

test("tool server on from its dialog; the copied snippet reaches it with the official client", async (t) => {
  const s = await session();
  try {
    if (!(await requireCommands(t, s, ["mcp_status", "mcp_set_port"]))) return;
    const { page, bridge } = s;
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: bridge.url });
    await bridge.invoke("project_new", { path: path.join(s.root, "site") });
    await start(s);

    await page.locator(".workflow-bar").getByRole("button", { name: /^Settings/ }).click();
    await page.getByRole("menuitem", { name: "mcp-server-menu" }).click();
    const dialog = page.getByRole("dialog", { name: "mcp-settings-dialog" });
    await dialog.waitFor();
    const control = (name) => dialog.getByRole("button", { name });
    const port = dialog.getByRole("spinbutton", { name: "mcp-port-input" });
    await waitFor(async () => (await port.inputValue()) !== "");
    assert.equal(await control("mcp-port-apply").isDisabled(), true);

    // A port outside the range is refused on the page.
    await port.fill("65536");
    await control("mcp-port-apply").click();
    await dialog.getByText('port must be an integer between 1 and 65535 (got "65536")').waitFor();

    // Off first: a new data folder enables the server on the default port,
    // which another program may hold.
    const enabled = dialog.getByRole("checkbox", { name: "mcp-enabled-toggle" });
    // The box shows the backend's state, so it changes once the reply came.
    if (await enabled.isChecked()) await enabled.click();
    await dialog.getByText("disabled", { exact: true }).waitFor();
    // The box stays where it is whatever the state text beside it says.
    const boxLeft = () => enabled.evaluate((el) => el.getBoundingClientRect().left);
    const left = await boxLeft();
    const free = await freePort();
    await port.fill(String(free));
    await control("mcp-port-apply").click();
    await waitFor(async () => (await control("mcp-port-apply").isDisabled()) && (await enabled.isEnabled()));
    await enabled.click();
    const addr = `http://127.0.0.1:${free}/mcp`;
    await dialog.getByText(`running on ${addr}`).waitFor();
    assert.equal(await boxLeft(), left);

    // The token stays masked on screen until Show.
    const token = dialog.getByLabel("mcp-token-input");
    assert.equal(await token.getAttribute("type"), "password");
    const tokenValue = await token.inputValue();
    assert.ok(!(await dialog.locator(".mcp-snippet").textContent()).includes(tokenValue));
    await control("mcp-token-reveal").click();
    assert.equal(await token.getAttribute("type"), "text");
    await s.screenshot("panels-mcp");

    await control("mcp-config-copy").click();
    await waitFor(async () => (await control("mcp-config-copy").textContent()) === "Copied");
    const snippet = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
    const { url, headers } = snippet.mcpServers.quorvane;
    assert.equal(url, addr);
    assert.equal(headers.Authorization, `Bearer ${tokenValue}`);
    await waitFor(async () => (await control("mcp-config-copy").textContent()) === "Copy snippet", 3000);

    const { Client } = await import(path.join(SDK, "client/index.js"));
    const { StreamableHTTPClientTransport } = await import(path.join(SDK, "client/streamableHttp.js"));
    const connect = async (auth) => {
      const client = new Client({ name: "panels-test", version: "1.0.0" });
      const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: auth } } });
      await client.connect(transport);
      return client;
    };
    const client = await connect(headers.Authorization);
    assert.deepEqual(client.getServerVersion(), { name: "quorvane", version: "0.1.0" });
    const { tools } = await client.listTools();
    assert.ok(Array.isArray(tools));
    await client.close();

    // Regenerate: the old token is refused from then on.
    await control("mcp-token-regenerate").click();
    await waitFor(async () => (await token.inputValue()) !== tokenValue);
    await assert.rejects(connect(headers.Authorization));
    (await connect(`Bearer ${await token.inputValue()}`)).close();

    const status = await bridge.invoke("mcp_status");
    assert.equal(status.value.running, true);
    assert.equal(status.value.port, free);
    await bridge.invoke("mcp_set_enabled", { enabled: false });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

test("a project switched behind the window is not renamed by the window", async (t) => {
  const s = await session();
  try {
    if (!(await requireCommands(t, s, ["project_active", "project_open", "layer_rename"]))) return;
    const { page, bridge } = s;
    // Two projects whose first layers share the id 1.
    const theirs = path.join(s.root, "theirs");
    const mine = path.join(s.root, "mine");
    await projectWithSensor(s, theirs, "Theirs", 0);
    await projectWithSensor(s, mine, "Mine", 0);
    await start(s);
    const row = (name) => page.locator("li.layer", { has: page.locator(".layer-name", { hasText: new RegExp(`^${name}$`) }) });
    await row("Mine").waitFor();

    // The agent opens the other project; the window is not told. (Sent as
    // the window's own open command, which also reports its phases for the
    // window's progress entry; an agent's open reports none, so that entry
    // is ended here.)
    assert.equal((await bridge.invoke("project_open", { path: theirs })).ok, true);
    await bridge.emit("qv://progress", { kind: "done", jobId: "project-open-phase", success: true, message: null });
    await page.locator(".modal.progress").waitFor({ state: "detached" });

    await row("Mine").getByRole("button", { name: "layer-menu" }).click();
    await row("Mine").getByRole("menuitem", { name: "Rename" }).click();
    const prompt = page.getByRole("dialog", { name: "Rename layer" });
    await prompt.locator("input").fill("Renamed");
    await prompt.getByRole("button", { name: "OK" }).click();

    await row("Theirs").waitFor();
    await page.getByText(/changed outside this window .* to .*theirs/).waitFor();
    await s.screenshot("panels-project-switched");
    const calls = (await bridge.state()).calls;
    assert.deepEqual(calls.filter((c) => c.cmd === "layer_rename" && "layerId" in c.args), []);
    const layers = await bridge.invoke("layer_list");
    assert.deepEqual(layers.value.map((l) => [l.id, l.name]), [[1, "Theirs"]]);
    assert.equal((await bridge.invoke("project_active")).value, theirs);
  } finally {
    await s.close();
  }
});

test("Ask support: a request the collector cannot take is saved as a ZIP instead", async (t) => {
  const s = await session();
  try {
    if (!(await requireCommands(t, s, ["support_submit_ticket", "support_report"]))) return;
    const { page, bridge } = s;
    await bridge.invoke("project_new", { path: path.join(s.root, "site") });
    await start(s);
    await page.evaluate(() => localStorage.setItem("qv.support.contactName", "Ana"));

    await page.getByRole("button", { name: "request-support" }).click();
    const dialog = page.getByRole("dialog", { name: "support-report-dialog" });
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("textbox", { name: "support-name" }).inputValue(), "Ana");
    assert.equal(await dialog.getByRole("checkbox", { name: "support-include-screenshot" }).isChecked(), true);
    await dialog.getByRole("textbox", { name: "support-email" }).fill("  ana@example.com ");
    await dialog.getByRole("textbox", { name: "support-subject" }).fill("Tiles stay grey");
    await dialog.getByRole("textbox", { name: "support-request-text" }).fill("The map <b>stays</b> grey.");
    await dialog.getByRole("checkbox", { name: "support-include-screenshot" }).uncheck();
    await s.screenshot("panels-support");
    await dialog.getByRole("button", { name: "support-create" }).click();
    await dialog.waitFor({ state: "detached" });

    // This build has no issue collector, so sending fails and the page offers the ZIP.
    const failed = page.getByRole("dialog", { name: "Couldn't send request" });
    await failed.waitFor({ timeout: 20000 });
    assert.match(await failed.textContent(), /We couldn't send your support request: /);
    // A click beside it does not dismiss it; declined, the request is kept
    // for the next opening.
    await page.mouse.click(5, 400);
    await page.waitForTimeout(300);
    assert.equal(await failed.isVisible(), true);
    await failed.getByRole("button", { name: "Cancel" }).click();
    await failed.waitFor({ state: "detached" });
    const fields = async () => [
      await dialog.getByRole("textbox", { name: "support-subject" }).inputValue(),
      await dialog.getByRole("textbox", { name: "support-request-text" }).inputValue(),
    ];
    await page.getByRole("button", { name: "request-support" }).click();
    assert.deepEqual(await fields(), ["Tiles stay grey", "The map <b>stays</b> grey."]);
    await dialog.getByRole("checkbox", { name: "support-include-screenshot" }).uncheck();
    await dialog.getByRole("button", { name: "support-create" }).click();
    await failed.waitFor({ timeout: 20000 });
    const zip = path.join(s.root, "diag.zip");
    await bridge.queueDialogs(zip);
    await failed.getByRole("button", { name: "Save as ZIP…" }).click();
    const saved = page.getByRole("dialog", { name: "Diagnostics saved" });
    await saved.waitFor({ timeout: 20000 });
    assert.equal(await saved.getByRole("button").count(), 1);
    await saved.getByRole("button", { name: "OK" }).click();
    assert.equal(readFileSync(zip).subarray(0, 2).toString(), "PK");
    // Saved: the next request starts empty.
    await page.getByRole("button", { name: "request-support" }).click();
    assert.deepEqual(await fields(), ["", ""]);
    await dialog.getByRole("button", { name: "Cancel" }).click();

    const calls = (await bridge.state()).calls;
    const report = calls.find((c) => c.cmd === "support_report" && c.args.outputPath);
    assert.deepEqual(report.args, {
      outputPath: zip,
      screenshotPngBase64: null,
      requestText: "The map <b>stays</b> grey.",
      contactName: "Ana",
      contactEmail: "ana@example.com",
      includeDatabase: false,
    });
    assert.match(calls.find((c) => c.cmd === "plugin:dialog|save" && c.args.options).args.options.defaultPath, /^quorvane-support-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip$/);
    assert.equal(await page.evaluate(() => localStorage.getItem("qv.support.contactEmail")), "ana@example.com");
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

// --- A stub release host with a minisign key of its own -------------------------------

function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const keyId = Buffer.from("0123456789abcdef", "hex");
  const pk = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const line = Buffer.concat([Buffer.from("Ed"), keyId, pk]).toString("base64");
  const setting = Buffer.from(`untrusted comment: minisign public key\n${line}\n`).toString("base64");
  const signature = (file) => {
    const digest = createHash("blake2b512").update(file).digest();
    const sig = sign(null, digest, privateKey);
    const comment = "timestamp:1";
    const global = sign(null, Buffer.concat([sig, Buffer.from(comment)]), privateKey);
    const text =
      `untrusted comment: signature\n${Buffer.concat([Buffer.from("ED"), keyId, sig]).toString("base64")}\n` +
      `trusted comment: ${comment}\n${global.toString("base64")}\n`;
    return Buffer.from(text).toString("base64");
  };
  return { setting, signature };
}

async function releaseHost(files) {
  const server = createServer((req, res) => {
    const body = files[req.url];
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200).end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

test("the update dialog offers a newer release, shows its notes as text and downloads it", async () => {
  const key = minisignKey();
  const installer = Buffer.from("installer bytes");
  const files = {};
  const host = await releaseHost(files);
  files["/latest.json"] = JSON.stringify({
    version: "v0.20.0",
    platforms: {
      "linux-x86_64": { url: `${host.base}/quorvane_0.20.0.deb`, signature: key.signature(installer) },
    },
  });
  files["/RELEASE_NOTES.md"] = [
    "## 0.20.0",
    "### Fixes",
    "- **Faster** tiles",
    '- <img src=x onerror="window.__pwned=1"> stays text',
    "## 0.19.0",
    "- old",
  ].join("\n");
  files["/quorvane_0.20.0.deb"] = installer;

  const s = await session({ bridgeArgs: ["--release-base", host.base, "--release-pubkey", key.setting] });
  try {
    const { page, bridge } = s;
    await start(s);
    const dialog = page.getByRole("dialog", { name: "update-dialog" });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Dear Friend! A new version \(v0\.20\.0\) is available\. Here is what's new:/);
    const notes = dialog.locator(".release-notes");
    assert.equal(await notes.locator("h3").textContent(), "0.20.0");
    assert.equal(await notes.locator("h4").textContent(), "Fixes");
    assert.equal(await notes.locator("li strong").first().textContent(), "Faster");
    assert.equal(await notes.locator("img").count(), 0);
    assert.match(await notes.textContent(), /<img src=x onerror="window.__pwned=1"> stays text/);
    assert.doesNotMatch(await notes.textContent(), /old/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await s.screenshot("panels-update-offer");

    await dialog.getByRole("button", { name: "Download Now" }).click();
    await dialog.getByText(/The new version is downloaded here: /).waitFor({ timeout: 20000 });
    const downloads = path.join(s.root, "downloads");
    assert.match(await dialog.textContent(), new RegExp(`downloaded here: ${downloads.replace(/[/\\]/g, "\\$&")}You can`));
    assert.deepEqual(readFileSync(path.join(downloads, "quorvane_0.20.0.deb")), installer);
    await dialog.getByRole("button", { name: "Open File Location" }).click();
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });

    const calls = (await bridge.state()).calls;
    assert.deepEqual(
      calls.filter((c) => c.cmd === "plugin:opener|reveal_item_in_dir").map((c) => c.args),
      [{ paths: [path.join(downloads, "quorvane_0.20.0.deb")] }],
    );
    assert.deepEqual(
      calls.filter((c) => c.cmd === "record_activity" && c.args.action.startsWith("update.")).map((c) => c.args),
      [
        { action: "update.available", detail: { version: "v0.20.0" } },
        { action: "update.download", detail: { version: "v0.20.0" } },
        { action: "update.reveal", detail: null },
      ],
    );
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
    host.server.close();
  }
});

