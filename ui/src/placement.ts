// Where a menu or popover opens next to its trigger: below it when it fits,
// above it when only that fits, and always inside the window, so that a
// scrolling or clipping panel never hides part of it.
import { useCallback, useEffect, useLayoutEffect, useState, type CSSProperties, type RefObject } from "react";

// A rectangle in window (CSS pixel) coordinates, as getBoundingClientRect gives it.
export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Placement {
  left: number;
  top: number;
  side: "below" | "above";
  // Set only when neither side has room for the whole content: the content
  // then scrolls within this height.
  maxHeight?: number;
}

// Gap between trigger and content, and the margin kept to the window's edges.
export const GAP = 4;
export const MARGIN = 4;

// Places content of `size` against `anchor` in a window of `view`; `align`
// lines up the content's left ("start") or right ("end") edge with the anchor's.
export function placeFloating(
  anchor: Rect,
  size: { width: number; height: number },
  view: { width: number; height: number },
  align: "start" | "end",
): Placement {
  const roomBelow = view.height - MARGIN - (anchor.bottom + GAP);
  const roomAbove = anchor.top - GAP - MARGIN;
  let side: "below" | "above";
  let maxHeight: number | undefined;
  if (size.height <= roomBelow) side = "below";
  else if (size.height <= roomAbove) side = "above";
  else {
    side = roomBelow >= roomAbove ? "below" : "above";
    maxHeight = Math.max(0, side === "below" ? roomBelow : roomAbove);
  }
  let height = maxHeight ?? size.height;
  // A trigger scrolled partly out of the window leaves less room than that:
  // the content never grows past the window and stays inside it.
  const fullHeight = Math.max(0, view.height - 2 * MARGIN);
  if (height > fullHeight) height = maxHeight = fullHeight;
  const wantedTop = side === "below" ? anchor.bottom + GAP : anchor.top - GAP - height;
  const top = Math.max(MARGIN, Math.min(wantedTop, view.height - MARGIN - height));

  const wanted = align === "end" ? anchor.right - size.width : anchor.left;
  const maxLeft = view.width - MARGIN - size.width;
  // Content wider than the window keeps its left edge visible.
  const left = Math.max(MARGIN, Math.min(wanted, maxLeft));
  return { left, top, side, maxHeight };
}

// Positions the element in `content` (rendered while `open`) against
// `anchor` with fixed positioning. The content is measured hidden on its
// first frame; a window resize or a scroll outside it places it again, so
// it follows its trigger.
export function useFloating(
  open: boolean,
  anchor: RefObject<HTMLElement | null>,
  content: RefObject<HTMLElement | null>,
  align: "start" | "end",
): CSSProperties {
  const [placement, setPlacement] = useState<Placement | null>(null);

  const place = useCallback(() => {
    const a = anchor.current;
    const c = content.current;
    if (!a || !c) return;
    const r = a.getBoundingClientRect();
    // Measure the content at its natural height, not the one last imposed.
    const prev = c.style.maxHeight;
    c.style.maxHeight = "none";
    const size = { width: c.offsetWidth, height: c.offsetHeight };
    c.style.maxHeight = prev;
    setPlacement(
      placeFloating(r, size, { width: window.innerWidth, height: window.innerHeight }, align),
    );
  }, [anchor, content, align]);

  useLayoutEffect(() => {
    if (!open) {
      setPlacement(null);
      return;
    }
    place();
  }, [open, place]);

  useEffect(() => {
    if (!open) return;
    const onScroll = (e: Event) => {
      if (content.current && e.target instanceof Node && content.current.contains(e.target)) return;
      place();
    };
    window.addEventListener("resize", place);
    document.addEventListener("scroll", onScroll, true);
    return () => {
      window.removeEventListener("resize", place);
      document.removeEventListener("scroll", onScroll, true);
    };
  }, [open, place, content]);

  // Until measured: hidden, and free of any edge the stylesheet pins, so it
  // takes its natural size.
  if (!placement) {
    return { position: "fixed", left: 0, top: 0, right: "auto", bottom: "auto", visibility: "hidden" };
  }
  return {
    position: "fixed",
    left: placement.left,
    top: placement.top,
    right: "auto",
    bottom: "auto",
    maxHeight: placement.maxHeight,
    overflowY: placement.maxHeight !== undefined ? "auto" : undefined,
  };
}
