// Where menus and popovers open beside their trigger, and the terms frame's
// added styles.
import { describe, expect, it } from "vitest";
import { termsFrameDocument } from "../src/components/Gates";
import { GAP, MARGIN, placeFloating, type Rect } from "../src/placement";

const view = { width: 960, height: 600 };
const at = (left: number, top: number, width = 24, height = 24): Rect => ({
  left,
  top,
  right: left + width,
  bottom: top + height,
});

describe("placeFloating", () => {
  const menu = { width: 190, height: 260 };
  it.each([
    // [case, anchor, size, align, side, left, top, maxHeight]
    ["room below: opens below, right edges aligned", at(280, 100), menu, "end", "below", 304 - 190, 124 + GAP, undefined],
    ["last row of the panel: opens above", at(280, 560), menu, "end", "above", 304 - 190, 560 - GAP - 260, undefined],
    ["start alignment below", at(10, 40), menu, "start", "below", 10, 64 + GAP, undefined],
    ["near the left edge with end alignment: kept inside", at(20, 100), menu, "end", "below", MARGIN, 124 + GAP, undefined],
    ["near the right edge with start alignment: kept inside", at(900, 100), menu, "start", "below", 960 - MARGIN - 190, 124 + GAP, undefined],
    ["fits exactly below", at(280, 600 - MARGIN - GAP - 260 - 24), menu, "end", "below", 114, 600 - MARGIN - 260, undefined],
  ] as const)("%s", (_, anchor, size, align, side, left, top, maxHeight) => {
    const p = placeFloating(anchor, size, view, align);
    expect(p).toEqual({ side, left, top, maxHeight });
  });

  it("content taller than either side takes the larger one and scrolls", () => {
    const tall = { width: 190, height: 700 };
    const low = placeFloating(at(280, 400), tall, view, "end");
    expect(low.side).toBe("above");
    expect(low.maxHeight).toBe(400 - GAP - MARGIN);
    expect(low.top).toBe(MARGIN);
    const high = placeFloating(at(280, 100), tall, view, "end");
    expect(high.side).toBe("below");
    expect(high.maxHeight).toBe(600 - MARGIN - 124 - GAP);
    expect(high.top + high.maxHeight!).toBe(600 - MARGIN);
  });

  it("never leaves the window, wherever the trigger is", () => {
    for (let x = -50; x <= 1000; x += 37) {
      for (let y = -30; y <= 640; y += 29) {
        for (const align of ["start", "end"] as const) {
          const p = placeFloating(at(x, y), menu, view, align);
          const h = p.maxHeight ?? menu.height;
          expect(p.left).toBeGreaterThanOrEqual(MARGIN);
          expect(p.left + menu.width).toBeLessThanOrEqual(view.width - MARGIN);
          expect(p.top).toBeGreaterThanOrEqual(MARGIN - 1e-9);
          expect(p.top + h).toBeLessThanOrEqual(view.height - MARGIN + 1e-9);
        }
      }
    }
  });
});

describe("termsFrameDocument", () => {
  it.each([
    ["before the closing head tag", "<html><head><style>a{}</style></head><body>x</body></html>", "</style><style>"],
    ["case and blanks in the tag", "<HTML><HEAD><title>t</title></HEAD ><body>x</body>", "</title><style>"],
    ["no head: in front", "<p>terms</p>", "^<style>"],
  ])("adds the page's style %s", (_, html, where) => {
    const out = termsFrameDocument(html);
    expect(out).toMatch(new RegExp(where));
    expect(out).toContain('font-family: "Open Sans"');
    // The document's own text is all there, in order.
    expect(out.replace(/<style>\nbody[\s\S]*?<\/style>/, "")).toBe(html);
  });
});
