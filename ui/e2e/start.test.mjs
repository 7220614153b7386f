// The first run through the terms and onboarding gates, the landing screen,
// and a failing command reaching the error toast.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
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
    assert.ok(existsSync(path.join(data, "tos.json")));
    assert.ok(existsSync(path.join(data, "onboarding.json")));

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

test("a command that fails shows its kind and message in the error toast", async (t) => {
  const s = await session();
  try {
    // Without the project commands the start-up load itself fails; with
    // them, a layer name taken twice does.
    if ((await s.bridge.missing(["project_active"])).length === 0) {
      t.skip("covered by the workspace test once the project commands exist");
      return;
    }
    const { page } = s;
    await page.goto(s.bridge.url);
    const toast = page.getByRole("alert");
    await toast.waitFor();
    assert.equal(await toast.locator(".toast-kind").textContent(), "Unknown");
    assert.equal(await toast.locator(".toast-message").textContent(), "Command project_active not found");
    await s.screenshot("error-toast");
    await page.getByRole("button", { name: "dismiss-error" }).click();
    await toast.waitFor({ state: "detached" });

    const sent = (await s.bridge.state()).calls.filter((c) => c.cmd === "analytics_event").map((c) => c.args);
    assert.deepEqual(
      sent.find((a) => a.name === "error"),
      { name: "error", props: { error: "Unknown: Command project_active not found" } },
    );
    assert.ok(sent.some((a) => a.name === "button pressed" && a.props.button === "dismiss-error"));
  } finally {
    await s.close();
  }
});
