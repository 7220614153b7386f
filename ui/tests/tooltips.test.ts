// @vitest-environment jsdom
// The page's tooltips: shown after a hover, gone on a press, a removal or a
// menu opening; a plain title is held while hovered and given back after.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { installTooltips, TOOLTIP_DELAY_MS } from "../src/tooltips";

let uninstall: () => void = () => {};

beforeEach(() => {
  vi.useFakeTimers();
  // jsdom lays nothing out: every element counts as shown.
  vi.spyOn(Element.prototype, "getClientRects").mockReturnValue([{}] as unknown as DOMRectList);
  uninstall = installTooltips(document);
});

afterEach(() => {
  uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

const tip = () => document.querySelector('[role="tooltip"]')?.textContent ?? null;
const over = (el: Element) => el.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
const out = (el: Element) =>
  el.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: document.body }));
// Lets the mutation observer see what changed.
const settle = () => vi.advanceTimersByTimeAsync(0);

function hover(html: string): HTMLElement {
  document.body.innerHTML = html;
  const el = document.querySelector<HTMLElement>("#t")!;
  over(el);
  vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
  return el;
}

it("shows after the delay and goes on a press until the pointer comes back", () => {
  document.body.innerHTML = '<button id="t" data-tip="Add a WIND layer">Wind</button>';
  const el = document.querySelector("#t")!;
  over(el);
  vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1);
  expect(tip()).toBeNull();
  vi.advanceTimersByTime(1);
  expect(tip()).toBe("Add a WIND layer");

  el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
  expect(tip()).toBeNull();
  over(el);
  vi.advanceTimersByTime(TOOLTIP_DELAY_MS * 2);
  expect(tip()).toBeNull();

  out(el);
  over(el);
  vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
  expect(tip()).toBe("Add a WIND layer");
});

it("goes when its trigger is removed, hidden or loses its text, or a menu opens", async () => {
  const cases: [string, (el: HTMLElement) => void][] = [
    ["removed", (el) => el.remove()],
    ["hidden", (el) => (el.hidden = true)],
    ["text gone", (el) => el.removeAttribute("data-tip")],
    ["menu", () => document.body.insertAdjacentHTML("beforeend", '<div role="menu">x</div>')],
    ["dialog", () => document.body.insertAdjacentHTML("beforeend", '<div role="dialog">x</div>')],
  ];
  for (const [name, change] of cases) {
    const el = hover('<button id="t" data-tip="Settings">S</button>');
    expect(tip(), name).toBe("Settings");
    change(el);
    await settle();
    expect(tip(), name).toBeNull();
    out(document.body);
  }
});

it("shows inside a dialog that holds its trigger", () => {
  hover('<div role="dialog"><button id="t" data-tip="Source path">a.csv</button></div>');
  expect(tip()).toBe("Source path");
});

it("holds a plain title while hovered, takes a new one, and gives it back", async () => {
  const el = hover('<button id="t" title="Flat 2D map">2D</button>');
  expect(el.getAttribute("title")).toBeNull();
  expect(tip()).toBe("Flat 2D map");
  // The page sets a new title while it is hovered.
  el.setAttribute("title", "Flat map");
  await settle();
  expect(el.getAttribute("title")).toBeNull();
  expect(tip()).toBe("Flat map");
  out(el);
  expect(el.getAttribute("title")).toBe("Flat map");
  expect(el.hasAttribute("data-tip")).toBe(false);
  expect(tip()).toBeNull();
});
