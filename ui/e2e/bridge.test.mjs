// The loopback bridge itself, without a browser: arguments nested far too
// deep (the page's JSON.stringify cannot even write them) are refused by
// the dispatcher, and the bridge's own call log survives them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startBridge } from "./harness.mjs";

test("arguments nested 100,000 levels deep are refused and the call log survives", async () => {
  const root = mkdtempSync(path.join(tmpdir(), "qv-bridge-"));
  const { child, url } = await startBridge(root);
  const invoke = async (body) =>
    (await fetch(`${url}/__qv/invoke`, { method: "POST", body })).json();
  try {
    const deep = "[".repeat(100000) + "]".repeat(100000);
    const refused = await invoke(
      `{"cmd":"record_activity","args":{"action":"deep","detail":${deep}}}`,
    );
    assert.deepEqual(refused, {
      ok: false,
      error: "command record_activity received arguments nested deeper than 128 levels",
    });
    // A deep value outside the arguments does not hide them.
    const beside = await invoke(`{"cmd":"record_activity","pad":${deep},"args":{"action":"x"}}`);
    assert.deepEqual(beside, { ok: true, value: null });

    const { calls } = await (await fetch(`${url}/__qv/test/state`)).json();
    assert.deepEqual(calls.slice(-2), [
      { cmd: "record_activity", args: null, tooDeepToLog: true },
      { cmd: "record_activity", args: null, tooDeepToLog: true },
    ]);
    const after = await invoke(JSON.stringify({ cmd: "record_activity", args: { action: "after" } }));
    assert.deepEqual(after, { ok: true, value: null });
  } finally {
    child.kill("SIGTERM");
    await new Promise((r) => child.once("exit", r));
    rmSync(root, { recursive: true, force: true });
  }
});
