// The progress dialog following a backend job's events, and its Cancel
// reaching the backend with that job's id.
import assert from "node:assert/strict";
import { test } from "node:test";
import { requireCommands, session, waitFor } from "./harness.mjs";

test("a job's progress shows with its counter and elapsed time, and Cancel stops it", async (t) => {
  const s = await session();
  try {
    if (!(await requireCommands(t, s, ["progress_cancel"]))) return;
    const { page, bridge } = s;
    // The gates have their own test: pass them through the backend (a
    // backend without them lets the page in anyway).
    await bridge.invoke("tos_accept");
    await bridge.invoke("onboarding_mark_seen");
    await page.goto(bridge.url);
    await page.locator(".landing").waitFor();
    await page.waitForTimeout(300); // the page subscribes on mount
    // A job as the backend reports one on "qv://progress".
    await bridge.emit("qv://progress", { kind: "started", jobId: "job-41", label: "Running leak detection…", total: 6 });
    const dlg = page.getByRole("dialog", { name: "Running leak detection…" });
    await dlg.waitFor();
    await bridge.emit("qv://progress", { kind: "progress", jobId: "job-41", current: 3, total: null });
    await dlg.getByText("3 / 6").waitFor();
    assert.equal(await dlg.getByRole("progressbar").getAttribute("aria-valuenow"), "50");
    await dlg.getByText(/^\ds elapsed$/).waitFor();
    await s.screenshot("progress");

    await dlg.getByRole("button", { name: "Cancel" }).click();
    await waitFor(async () =>
      (await bridge.state()).calls.some((c) => c.cmd === "progress_cancel" && c.args.jobId === "job-41"),
    );
    await bridge.emit("qv://progress", { kind: "done", jobId: "job-41", success: false, message: "cancelled" });
    await dlg.getByText("Cancelled").waitFor();
    await dlg.getByRole("button", { name: "Close" }).click();
    await dlg.waitFor({ state: "detached" });
  } finally {
    await s.close();
  }
});
