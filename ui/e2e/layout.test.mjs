// The workspace at the window's sizes (1280×800 and the 960×600 minimum):
// menus and popovers open where they fit, the workflow bar stays one row,
// row counts line up, dialogs leave room for focus rings; and the keyboard
// alone goes through the onboarding, whose pictures are ready and aligned.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { requireCommands, seen, session, waitFor } from "./harness.mjs";

const SIZES = [
  [1280, 800],
  [960, 600],
];

// Enough layers of every kind that the panel scrolls at the minimum size.
const LAYERS = [
  ["sensor", "Sensor 1"],
  ["sensor", "Sensor 2"],
  ["sensor", "Sensor 3"],
  ["sensor", "Sensor 4"],
  ["wind", "Wind 1"],
  ["wind", "Wind 2"],
  ["boundaries", "Boundary 1"],
  ["boundaries", "Boundary 2"],
  ["leaks", "Leaks 1"],
  ["plumes", "Plume 1"],
];

async function workspace(t) {
  const s = await session();
  if (!(await requireCommands(t, s, ["project_new", "layer_create", "layer_list", "tos_accept"]))) {
    await s.close();
    return null;
  }
  await s.bridge.invoke("tos_accept");
  await s.bridge.invoke("onboarding_mark_seen");
  const made = await s.bridge.invoke("project_new", { path: path.join(s.root, "site") });
  assert.ok(made.ok, JSON.stringify(made));
  for (const [kind, name] of LAYERS) {
    const r = await s.bridge.invoke("layer_create", { kind, name });
    assert.ok(r.ok, JSON.stringify(r));
  }
  return s;
}

async function show(s, width, height) {
  await s.page.setViewportSize({ width, height });
  await s.page.goto(s.bridge.url);
  await s.page.locator("li.layer").nth(LAYERS.length - 1).waitFor();
}

async function insideWindow(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
  });
}

test("menus and popovers of every layer row open whole, inside the window", async (t) => {
  const s = await workspace(t);
  if (!s) return;
  const { page } = s;
  try {
    for (const [w, h] of SIZES) {
      await show(s, w, h);
      const rows = page.locator("li.layer");
      for (const i of [0, LAYERS.length - 1]) {
        const row = rows.nth(i);
        await row.scrollIntoViewIfNeeded();
        const trigger = row.getByRole("button", { name: "layer-menu" });
        assert.equal(await trigger.getAttribute("data-tip"), "Layer actions");
        await trigger.click();
        const menu = row.getByRole("menu");
        await menu.waitFor();
        // Its own tooltip would cover it: none while it is open.
        assert.equal(await trigger.getAttribute("data-tip"), null);
        await waitFor(async () => (await menu.evaluate((el) => getComputedStyle(el).visibility)) === "visible");
        assert.ok(await insideWindow(menu), `menu of row ${i} at ${w}×${h}`);
        for (const item of ["Rename", "Delete"]) {
          assert.ok(await seen(row.getByRole("menuitem", { name: item, exact: true })), `${item} of row ${i} at ${w}×${h}`);
        }
        if (i === LAYERS.length - 1) await s.screenshot(`layer-menu-last-${w}x${h}`);
        await page.keyboard.press("Escape");
        await menu.waitFor({ state: "detached" });
        assert.equal(await trigger.getAttribute("data-tip"), "Layer actions");
      }

      // The colour popover of the last row with one (plumes sort last).
      const last = rows.nth(LAYERS.length - 1);
      await last.locator(".swatch-button").click();
      const palette = last.getByRole("dialog");
      await palette.waitFor();
      await waitFor(async () => (await palette.evaluate((el) => getComputedStyle(el).visibility)) === "visible");
      assert.ok(await insideWindow(palette), `palette at ${w}×${h}`);
      assert.ok(await seen(palette.locator(".swatch-choice").last()), `last colour at ${w}×${h}`);
      await page.keyboard.press("Escape");
    }
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});

test("the workflow bar is one row at every width, its menus whole", async (t) => {
  const s = await workspace(t);
  if (!s) return;
  const { page } = s;
  try {
    // Down to the minimum it fits; narrower (a zoomed page) it scrolls
    // sideways, still one row, so no divider ends a row.
    for (const [w, h, fits] of [[1280, 800, true], [960, 600, true], [720, 600, false]]) {
      await show(s, w, h);
      const bar = await page.locator(".workflow-bar").evaluate((el) => ({
        tops: [...el.querySelectorAll(".wf-slot")].map((x) => x.offsetTop),
        scroll: el.scrollWidth,
        client: el.clientWidth,
      }));
      assert.equal(new Set(bar.tops).size, 1, `one row at ${w}: ${bar.tops}`);
      if (fits) assert.ok(bar.scroll <= bar.client, `fits at ${w}: ${bar.scroll} > ${bar.client}`);
      await s.screenshot(`workflow-bar-${w}x${h}`);

      const project = page.getByRole("button", { name: "Project" });
      await project.click();
      const item = page.getByRole("menuitem", { name: "Close Project" });
      await item.waitFor();
      assert.equal(await project.getAttribute("data-tip"), null);
      await waitFor(async () => seen(item));
      await page.keyboard.press("Escape");
      assert.equal(await project.getAttribute("data-tip"), "New / open / close project");
    }
  } finally {
    await s.close();
  }
});

test("row counts line up across layer kinds; slider values stay in their card", async (t) => {
  const s = await workspace(t);
  if (!s) return;
  const { page } = s;
  try {
    await show(s, 960, 600);
    const rights = await page
      .locator(".layer-row .row-count")
      .evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().right)));
    assert.equal(rights.length, LAYERS.length);
    assert.equal(new Set(rights).size, 1, `row count edges: ${rights}`);

    // The narrowest panel, a point layer's display panel open.
    const handle = page.locator(".resize-handle");
    const box = await handle.boundingBox();
    // The handle's left half: the panel clips the rest.
    await page.mouse.move(box.x + 1, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x - 200, box.y + 200, { steps: 4 });
    await page.mouse.up();
    assert.equal(await page.locator(".layers-panel").evaluate((el) => el.offsetWidth), 240);
    await page.locator("li.layer").first().locator(".expander").click();
    const panel = page.locator(".display-panel").first();
    await panel.waitFor();
    await s.screenshot("display-panel-narrow");
    const overflow = await panel.evaluate((card) => {
      const edge = card.getBoundingClientRect().right;
      return [...card.querySelectorAll(".slider-value, select")].map((e) => e.getBoundingClientRect().right - edge);
    });
    assert.ok(overflow.length > 0);
    for (const o of overflow) assert.ok(o <= 0, `sticks out by ${o}px`);
    // Nor do the panel's own controls leave it.
    const outside = await page.locator(".layers-panel").evaluate((p) => {
      const edge = p.getBoundingClientRect().right;
      return [...p.querySelectorAll(".color-controls select")].map((e) => e.getBoundingClientRect().right - edge);
    });
    for (const o of outside) assert.ok(o <= 0, `a colour control sticks out by ${o}px`);
  } finally {
    await s.close();
  }
});

test("a dialog's field keeps its whole focus ring", async (t) => {
  const s = await workspace(t);
  if (!s) return;
  const { page } = s;
  try {
    await show(s, 960, 600);
    await page.locator("li.layer").first().getByRole("button", { name: "layer-menu" }).click();
    await page.getByRole("menuitem", { name: "Rename" }).click();
    const input = page.getByRole("dialog", { name: "Rename layer" }).locator("input");
    await input.waitFor();
    await page.keyboard.press("Tab");
    await input.focus();
    const room = await input.evaluate((el) => {
      const body = el.closest(".modal-body");
      const r = el.getBoundingClientRect();
      const b = body.getBoundingClientRect();
      const s = getComputedStyle(el);
      const ring = parseFloat(s.outlineWidth) + parseFloat(s.outlineOffset);
      return { ring, left: r.left - b.left, right: b.right - r.right, top: r.top - b.top, bottom: b.bottom - r.bottom };
    });
    assert.ok(room.ring > 0, "the field shows a focus ring");
    for (const side of ["left", "right", "top", "bottom"]) {
      assert.ok(room[side] >= room.ring, `${side}: ${room[side]} < ${room.ring}`);
    }
    await s.screenshot("prompt-focus-ring");
  } finally {
    await s.close();
  }
});

test("the keyboard alone goes through the onboarding; its pictures are ready and aligned", async (t) => {
  const s = await session();
  try {
    if (!(await requireCommands(t, s, ["tos_status", "tos_text", "onboarding_status"]))) return;
    const { page } = s;
    await page.setViewportSize({ width: 960, height: 600 });
    await page.goto(s.bridge.url);
    const terms = page.getByRole("dialog", { name: "Terms of Service" });
    await terms.waitFor();
    // The terms are shown in the page's font, the notice plain.
    const frame = page.frameLocator("iframe.terms");
    await frame.locator(".notice").waitFor();
    const look = await frame.locator(".notice").evaluate((el) => {
      const em = el.querySelector("em") ?? el;
      return {
        body: getComputedStyle(document.body).fontFamily,
        weight: getComputedStyle(el).fontWeight,
        style: getComputedStyle(em).fontStyle,
      };
    });
    assert.match(look.body, /^"?Open Sans"?/);
    assert.equal(look.weight, "400");
    assert.equal(look.style, "normal");
    await s.screenshot("terms-frame");
    await terms.getByRole("button", { name: "Accept" }).click();

    const welcome = page.getByRole("dialog", { name: "Welcome to Quorvane" });
    await welcome.getByText("1 of 2").waitFor();
    await page.keyboard.press("Enter");
    await welcome.getByText("2 of 2").waitFor();
    // Shown decoded, in boxes of one size standing on one line.
    const pictures = await welcome.locator("img").evaluateAll((imgs) =>
      imgs.map((img) => {
        const r = img.getBoundingClientRect();
        return { ready: img.complete && img.naturalWidth > 0, w: Math.round(r.width), h: Math.round(r.height), bottom: Math.round(r.bottom) };
      }),
    );
    assert.equal(pictures.length, 3);
    for (const p of pictures) assert.ok(p.ready, JSON.stringify(pictures));
    assert.equal(new Set(pictures.map((p) => `${p.w}x${p.h}@${p.bottom}`)).size, 1, JSON.stringify(pictures));
    await s.screenshot("onboarding-pictures");
    // Focus stays on the primary button across steps, both ways.
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    assert.equal(await focused(), "Get started");
    await welcome.getByRole("button", { name: "Back" }).click();
    await welcome.getByText("1 of 2").waitFor();
    assert.equal(await focused(), "Next");
    await page.keyboard.press("Enter");
    await welcome.getByText("2 of 2").waitFor();
    assert.equal(await focused(), "Get started");
    await page.keyboard.press("Enter");
    await welcome.waitFor({ state: "detached" });
    await waitFor(async () => (await s.bridge.state()).calls.some((c) => c.cmd === "onboarding_mark_seen"));
    assert.deepEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});
