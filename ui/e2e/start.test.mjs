// The first run through the terms and onboarding gates, the landing screen,
// and a failing command reaching the error toast.
import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { requireCommands, session, waitFor } from "./harness.mjs";

const dialog = (page, title) => page.getByRole("dialog", { name: title });

test("first run: terms, onboarding, then the landing screen; neither shows again", async (t) => {
  const s = await session();
  try {
    if (!(await requireCommands(t, s, ["tos_status", "tos_text", "onboarding_status"]))) return;
    const { page } = s;
    await page.goto(s.bridge.url);
    const terms = dialog(page, "Terms of Service");
    await terms.waitFor();
    assert.ok(await terms.locator("iframe[sandbox='']").count());
    await s.screenshot("terms");
    await terms.getByRole("button", { name: "Accept" }).click();

    const welcome = dialog(page, "Welcome to Quorvane");
    await welcome.getByText("1 of 2").waitFor();
    await welcome.getByText("flux plane flow rate estimation (experimental)").waitFor();
    assert.equal(await welcome.getByRole("button", { name: "Back" }).count(), 0);
    await welcome.getByRole("button", { name: "Next" }).click();
    await welcome.getByText("2 of 2").waitFor();
    await welcome.getByText("Supported sensors").waitFor();
    assert.equal(await welcome.locator("img").count(), 3);
    await welcome.getByRole("button", { name: "Get started" }).click();
    await welcome.waitFor({ state: "detached" });

    await page.getByRole("heading", { name: "Quorvane" }).waitFor();
    await page.getByText("v0.19.0").waitFor();
    await page.getByRole("button", { name: "New Project…" }).waitFor();
    await page.getByRole("button", { name: "Open Project…" }).waitFor();
    const data = (await s.bridge.state()).dataDir;
    // The gates' files are written by commands the page does not wait for.
    await waitFor(() => existsSync(path.join(data, "tos.json")), 10000);
    await waitFor(() => existsSync(path.join(data, "onboarding.json")), 10000);

    await page.reload();
    await page.getByRole("button", { name: "New Project…" }).waitFor();
    await page.waitForTimeout(500);
    assert.equal(await page.getByRole("dialog").count(), 0);
    await s.screenshot("landing");
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

test("Decline & Quit ends the program with exit code 0", async (t) => {
  const s = await session();
  try {
    if (!(await requireCommands(t, s, ["tos_status", "tos_text"]))) return;
    await s.page.goto(s.bridge.url);
    await dialog(s.page, "Terms of Service").getByRole("button", { name: "Decline & Quit" }).click();
    await waitFor(async () => (await s.bridge.state()).exitCode === 0);
  } finally {
    await s.close();
  }
});

test("opening a folder that holds no project says why", async (t) => {
  const s = await session();
  try {
    if (!(await requireCommands(t, s, ["project_open", "tos_status"]))) return;
    const { page, bridge } = s;
    await bridge.invoke("tos_accept");
    await bridge.invoke("onboarding_mark_seen");
    const empty = path.join(s.root, "empty-folder");
    mkdirSync(empty);
    await page.goto(bridge.url);
    await bridge.queueDialogs(empty);
    await page.getByRole("button", { name: "Open Project…" }).click();
    const failed = dialog(page, "Opening project…");
    await failed
      .getByRole("alert")
      .getByText(`directory does not contain a project (no project.db): ${empty}`)
      .waitFor();
    await s.screenshot("open-failed");
    await failed.getByRole("button", { name: "Close" }).click();
    await failed.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "New Project…" }).waitFor();
    const sent = (await bridge.state()).calls.filter((c) => c.cmd === "analytics_event").map((c) => c.args);
    assert.ok(
      sent.some(
        (a) =>
          a.name === "error" &&
          a.props.error === `MissingDatabase: directory does not contain a project (no project.db): ${empty}`,
      ),
    );
  } finally {
    await s.close();
  }
});
