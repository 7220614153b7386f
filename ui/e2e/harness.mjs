// Browser tests of the page: Debian's Chromium driven by playwright-core,
// against the loopback bridge (tests/bridge), which runs the real
// application library with a fresh data folder for each session.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { crc32, deflateSync } from "node:zlib";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { after } from "node:test";
import { chromium } from "playwright-core";

const BRIDGE = process.env.QV_BRIDGE;
export const ARTEFACTS = process.env.QV_ARTEFACTS ?? path.join(tmpdir(), "qv-page-artefacts");

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  // Sandboxed frames (the terms page) drawn in the page's own process, so
  // that screenshots show them.
  "--disable-site-isolation-trials",
  "--disable-features=IsolateOrigins,site-per-process",
];

// The bridge alone, on 127.0.0.1 with `dataDir` as its folder; `args` are
// further options (a release host, for one).
export function startBridge(dataDir, args = []) {
  if (!BRIDGE) throw new Error("QV_BRIDGE must name the qv_test_bridge program");
  // Stubs on 127.0.0.1 are reached directly, whatever proxy the machine sets.
  const env = { ...process.env, NO_PROXY: "127.0.0.1,localhost", no_proxy: "127.0.0.1,localhost" };
  const child = spawn(BRIDGE, ["--data-dir", dataDir, ...args], { stdio: ["ignore", "pipe", "inherit"], env });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("the bridge did not start")), 20000);
    child.once("exit", (code) => reject(new Error(`the bridge exited with ${code}`)));
    lines.on("line", (line) => {
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1] });
      }
    });
  });
}

// Software WebGL for the map: Chromium's SwiftShader in place of a GPU.
const WEBGL_ARGS = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"];

// The browsers of this test file, one for each way of drawing WebGL, started
// when a session first needs one and shared by the file's sessions: a start
// costs more than a whole small test. Each session has its own context, so
// no storage, cookie, permission or cache passes from one session to the
// next.
const browsers = new Map();
function sharedBrowser(webgl) {
  let browser = browsers.get(webgl);
  if (!browser) {
    browser = chromium.launch({
      executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
      args: webgl ? [...CHROMIUM_ARGS.filter((a) => a !== "--disable-gpu"), ...WEBGL_ARGS] : CHROMIUM_ARGS,
    });
    browsers.set(webgl, browser);
    // A browser that failed to start is tried again by the next session.
    browser.catch(() => browsers.delete(webgl));
  }
  return browser;
}
after(async () => {
  for (const browser of browsers.values()) await (await browser.catch(() => null))?.close();
});

// One bridge and one page in a fresh browser context (its basemap tiles
// from a local stub); `close` ends them all and removes the data folder.
// Options: `bridgeArgs` go to the bridge; `webgl` draws WebGL in software;
// `initScript` runs in the page before its own scripts.
export async function session(options = {}) {
  const { bridgeArgs = [] } = options;
  const root = mkdtempSync(path.join(tmpdir(), "qv-page-"));
  const { child, url } = await startBridge(root, bridgeArgs);
  let context;
  try {
    const browser = await sharedBrowser(Boolean(options.webgl));
    context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  } catch (e) {
    child.kill("SIGTERM");
    rmSync(root, { recursive: true, force: true });
    throw e;
  }
  // The basemap's tiles come from a local stub, never from outside; a
  // test's own initScript may point them elsewhere.
  const basemap = await basemapStub();
  await context.addInitScript(`window.__QV_BASEMAP_URLS__ = ${JSON.stringify({ osm: basemap.template("osm") })};`);
  if (options.initScript) await context.addInitScript(options.initScript);
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  // Generous: CI machines are small and software WebGL is slow there.
  page.setDefaultTimeout(30000);

  const bridge = {
    url,
    // Answers for the next native pickers, in order: a path, a list of
    // paths, or null for a cancelled picker.
    async queueDialogs(...answers) {
      await fetch(`${url}/__qv/test/dialog`, { method: "POST", body: JSON.stringify(answers) });
    },
    async state() {
      return (await fetch(`${url}/__qv/test/state`)).json();
    },
    // Sends a command the way the page does and returns the reply envelope.
    async invoke(cmd, args = {}) {
      const res = await fetch(`${url}/__qv/invoke`, {
        method: "POST",
        body: JSON.stringify({ cmd, args }),
      });
      return res.json();
    },
    async emit(event, payload) {
      await fetch(`${url}/__qv/test/emit`, { method: "POST", body: JSON.stringify({ event, payload }) });
    },
    // Of `commands`, those the backend does not have. Each is sent with no
    // arguments, so give only commands that read, or that need arguments.
    async missing(commands) {
      const out = [];
      for (const c of commands) {
        const r = await bridge.invoke(c, {});
        if (!r.ok && typeof r.error === "string" && r.error === `Command ${c} not found`) out.push(c);
      }
      return out;
    },
  };

  return {
    page,
    bridge,
    root,
    pageErrors,
    basemap,
    async screenshot(name) {
      mkdirSync(ARTEFACTS, { recursive: true });
      await page.screenshot({ path: path.join(ARTEFACTS, `${name}.png`) });
    },
    async close() {
      await context.close();
      await basemap.close();
      child.kill("SIGTERM");
      await new Promise((r) => child.once("exit", r));
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Skips test `t` when the backend lacks any of `commands`; true when it ran.
export async function requireCommands(t, s, commands) {
  const missing = await s.bridge.missing(commands);
  if (missing.length) {
    t.skip(`the backend has no ${missing.join(", ")} yet`);
    return false;
  }
  return true;
}

// Polls `check` until it holds; fails the test after `ms`.
export async function waitFor(check, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail("condition not met in time");
}

// True when the element's centre is on screen and the element itself is
// what the user sees there (not clipped away or covered).
export async function seen(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) return false;
    const top = document.elementFromPoint(x, y);
    return top !== null && (top === el || el.contains(top));
  });
}

// A 256-pixel PNG of one colour (r, g, b).
function solidPng(r, g, b) {
  const size = 256;
  const row = Buffer.alloc(1 + size * 3);
  for (let i = 0; i < size; i++) row.set([r, g, b], 1 + i * 3);
  const raw = Buffer.concat(Array.from({ length: size }, () => row));
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// A local stand-in for the basemap tile services on 127.0.0.1: every
// /{z}/{x}/{y}.png is one pale tile. `template` is the address to give the
// page, `requests` counts what was asked.
export async function basemapStub() {
  const tile = solidPng(0xf2, 0xef, 0xe9);
  let requests = 0;
  const server = createServer((req, res) => {
    requests++;
    if (/^\/\w+\/\d+\/\d+\/\d+\.png$/.test(req.url ?? "")) {
      res.writeHead(200, { "Content-Type": "image/png", "Access-Control-Allow-Origin": "*" });
      res.end(tile);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    template: (name) => `${base}/${name}/{z}/{x}/{y}.png`,
    get requests() {
      return requests;
    },
    close: () => new Promise((r) => server.close(r)),
  };
}
