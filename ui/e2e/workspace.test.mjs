// A project from the landing screen to the workspace: layers of every kind
// created from the workflow bar and the panel, renamed, hidden and deleted;
// a failing command in the error toast; the project closed again.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { requireCommands, session, waitFor } from "./harness.mjs";
import { writeAnemometerLog, writeSensorLog } from "./survey-files.mjs";

const PROJECT_COMMANDS = [
  "project_active",
  "project_db_exists",
  "project_new",
  "layer_list",
  "layer_create",
  "layer_rename",
  "layer_set_visibility",
  "layer_delete",
  "tos_status",
  "onboarding_status",
];

test("create a project and layers of each kind; rename, hide and delete them", async (t) => {
  const s = await session();
  try {
    if (!(await requireCommands(t, s, PROJECT_COMMANDS))) return;
    const { page, bridge } = s;
    // The gates have their own test: pass them through the backend.
    await bridge.invoke("tos_accept");
    await bridge.invoke("onboarding_mark_seen");
    await page.goto(bridge.url);

    const dialog = (title) => page.getByRole("dialog", { name: title });
    const prompt = async (title, expectDefault, value) => {
      const d = dialog(title);
      await d.waitFor();
      const input = d.locator("input");
      if (expectDefault !== undefined) assert.equal(await input.inputValue(), expectDefault);
      if (value !== undefined) await input.fill(value);
      await d.getByRole("button", { name: "OK" }).click();
      await d.waitFor({ state: "detached" });
    };
    const row = (name) => page.locator("li.layer", { has: page.locator(".layer-name", { hasText: new RegExp(`^${name}$`) }) });
    const group = (kind) => page.locator(`section.layer-group[data-kind='${kind}']`);
    const menu = async (name, item) => {
      await row(name).getByRole("button", { name: "layer-menu" }).click();
      await row(name).getByRole("menuitem", { name: item }).click();
    };

    // New project in a folder that does not exist yet.
    const dir = path.join(s.root, "site-a");
    await bridge.queueDialogs(dir);
    await page.getByRole("button", { name: "New Project…" }).click();
    await dialog("Create a new project").getByRole("button", { name: "Choose Folder…" }).click();
    await dialog("Project created").getByRole("button", { name: "Cancel" }).click();
    await page.locator(".workflow-bar").waitFor();

    // An empty project: analyses wait for a sensor layer.
    const qc = page.getByRole("button", { name: "workflow-qc" });
    assert.equal(await qc.isDisabled(), true);
    assert.equal(await qc.getAttribute("data-tip"), "Needs a SENSOR layer");
    for (const id of ["workflow-new-sensor", "workflow-new-boundaries", "workflow-new-wind", "workflow-new-plume", "request-support"]) {
      assert.equal(await page.getByRole("button", { name: id }).isDisabled(), false, id);
    }

    // One layer of each kind: sensor with its log (a sensor layer is made
    // only with files), wind with its log, boundaries drawn by hand, a
    // plume, and leaks from the panel.
    const log = path.join(s.root, "flight.csv");
    writeSensorLog(log);
    const newSensor = async (name, answer) => {
      await bridge.queueDialogs([log]);
      await page.getByRole("button", { name: "workflow-new-sensor" }).click();
      await prompt("New SENSOR layer", name, answer);
      await dialog("Sensor type").getByRole("button", { name: "OK" }).click();
    };
    await newSensor("Sensor 1");
    await row("Sensor 1").waitFor();
    await waitFor(async () => !(await qc.isDisabled()));

    const windLog = path.join(s.root, "tripod.csv");
    writeAnemometerLog(windLog);
    await bridge.queueDialogs([windLog]);
    await page.getByRole("button", { name: "workflow-new-wind" }).click();
    await prompt("New WIND layer", "Wind 1");
    await dialog("Add wind files").getByRole("button", { name: "Run" }).click();
    await row("Wind 1").waitFor();

    await page.getByRole("button", { name: "workflow-new-boundaries" }).click();
    await prompt("New BOUNDARIES layer", "Boundary 1");
    await dialog("Add boundary data").getByRole("button", { name: "Cancel" }).click();
    await page.locator("li.layer.editing", { hasText: "Boundary 1" }).waitFor();

    await page.getByRole("button", { name: "workflow-new-plume" }).click();
    await prompt("New PLUMES layer", "Plume 1");
    await row("Plume 1").waitFor();

    await group("leaks").getByRole("button", { name: "+ New layer" }).click();
    await prompt("New LEAKS layer", "Leaks 1");
    await row("Leaks 1").waitFor();

    const flowRate = page.getByRole("button", { name: "workflow-plume-q" });
    assert.equal(await flowRate.isDisabled(), false);
    for (const [kind, count] of [["sensor", 1], ["boundaries", 1], ["wind", 1], ["leaks", 1], ["plumes", 1]]) {
      assert.match(await group(kind).locator(".group-title").textContent(), new RegExp(`\\(${count}\\)`));
    }

    // Rename.
    await menu("Wind 1", "Rename");
    await prompt("Rename layer", "Wind 1", "Mast");
    await row("Mast").waitFor();

    // A name the sensor kind already has: the backend refuses, the toast says why.
    await newSensor("Sensor 2", "Sensor 1");
    const toast = page.locator(".toast");
    await toast.waitFor();
    assert.equal(await toast.locator(".toast-kind").textContent(), "Core");
    assert.equal(
      await toast.locator(".toast-message").textContent(),
      "core: layer name conflict for kind Sensor: Sensor 1",
    );
    await s.screenshot("workspace-error");
    await page.getByRole("button", { name: "dismiss-error" }).click();
    await toast.waitFor({ state: "detached" });
    const events = (await bridge.state()).calls.filter((c) => c.cmd === "analytics_event").map((c) => c.args);
    assert.ok(events.some((a) => a.name === "error" && a.props.error === "Core: core: layer name conflict for kind Sensor: Sensor 1"));
    assert.ok(events.some((a) => a.name === "button pressed" && a.props.button === "dismiss-error"));
    assert.ok(events.some((a) => a.name === "button pressed" && a.props.button === "workflow-new-sensor"));

    // Hide.
    const mastBox = row("Mast").getByRole("checkbox", { name: "visible Mast" });
    assert.equal(await mastBox.isChecked(), true);
    await mastBox.click();
    await waitFor(async () => !(await mastBox.isChecked()));
    const calls = (await bridge.state()).calls;
    assert.ok(calls.some((c) => c.cmd === "record_activity" && c.args.action === "layer.visibility" && c.args.detail.visible === false));
    assert.ok(calls.some((c) => c.cmd === "layer_set_visibility" && c.args.visible === false));

    // Delete.
    await menu("Plume 1", "Delete");
    const confirm = dialog("Delete layer");
    await confirm.getByText("Delete layer 'Plume 1'? This removes all rows in the layer.").waitFor();
    await confirm.getByRole("button", { name: "Delete" }).click();
    await row("Plume 1").waitFor({ state: "detached" });
    await waitFor(async () => (await flowRate.getAttribute("data-tip")) === "Needs a PLUMES layer (with a polygon drawn)");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await s.screenshot("workspace");

    // Close: back to the landing screen, which now lists the project.
    await page.getByRole("button", { name: /^Project/ }).click();
    await page.getByRole("menuitem", { name: "Close Project" }).click();
    await page.locator(".recent").getByText("site-a", { exact: true }).waitFor();
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});
