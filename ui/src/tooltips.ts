// The page's tooltips, drawn by the page itself: an element's data-tip
// shown after a short hover. The web view's own tooltips (from title)
// outlive their cause: they stay after a click, over a dialog the click
// opened or over a screen that replaced their trigger. These go the moment
// their trigger is pressed, removed, hidden or covered, or a menu or dialog
// opens that the trigger is not part of. A plain title is taken over while
// hovered, so the web view never shows its own.

export const TOOLTIP_DELAY_MS = 500;

const TRIGGER = "[data-tip], [title]:not(iframe)";
// Open menus and dialogs a tooltip must not sit over.
const OVERLAY = '[role="menu"], [role="dialog"]';
const GAP = 6;
const MARGIN = 4;

function shown(el: Element): boolean {
  if (el.closest("[hidden]")) return false;
  const style = getComputedStyle(el);
  return style.display !== "none" && style.visibility !== "hidden" && el.getClientRects().length > 0;
}

// Whether what the user sees at the trigger's middle is the trigger.
function uncovered(el: Element, doc: Document): boolean {
  if (typeof doc.elementFromPoint !== "function") return true;
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  const view = doc.defaultView;
  if (view && (x < 0 || y < 0 || x > view.innerWidth || y > view.innerHeight)) return false;
  const top = doc.elementFromPoint(x, y);
  return top !== null && (top === el || el.contains(top));
}

function overlayOpen(el: Element, doc: Document): boolean {
  return [...doc.querySelectorAll(OVERLAY)].some((o) => !o.contains(el) && shown(o));
}

// Installs the listeners on `doc`; the returned function removes them.
export function installTooltips(doc: Document = document): () => void {
  const view = doc.defaultView ?? window;
  let trigger: HTMLElement | null = null;
  // Set once the trigger was pressed or lost its tooltip: no tooltip again
  // until the pointer leaves it.
  let spent = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let tip: HTMLDivElement | null = null;

  const hide = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    tip?.remove();
    tip = null;
  };

  // A title becomes the data-tip while hovered, and goes back after.
  const takeTitle = (el: HTMLElement) => {
    const title = el.getAttribute("title");
    if (title === null) return;
    el.removeAttribute("title");
    el.setAttribute("data-tip", title);
    el.setAttribute("data-tip-title", "");
  };
  const giveTitle = (el: HTMLElement) => {
    if (!el.hasAttribute("data-tip-title")) return;
    const text = el.getAttribute("data-tip");
    el.removeAttribute("data-tip-title");
    el.removeAttribute("data-tip");
    if (text !== null && !el.hasAttribute("title")) el.setAttribute("title", text);
  };

  const fits = (el: HTMLElement) => el.isConnected && shown(el) && uncovered(el, doc) && !overlayOpen(el, doc);

  const place = (el: HTMLElement, text: string) => {
    if (!tip) {
      tip = doc.createElement("div");
      tip.className = "tooltip";
      tip.setAttribute("role", "tooltip");
      doc.body.appendChild(tip);
    }
    if (tip.textContent !== text) tip.textContent = text;
    const r = el.getBoundingClientRect();
    const w = tip.offsetWidth;
    const h = tip.offsetHeight;
    const left = Math.min(Math.max(MARGIN, r.left + r.width / 2 - w / 2), view.innerWidth - w - MARGIN);
    const below = r.bottom + GAP;
    const top = below + h + MARGIN <= view.innerHeight ? below : Math.max(MARGIN, r.top - GAP - h);
    tip.style.left = `${Math.max(MARGIN, left)}px`;
    tip.style.top = `${top}px`;
  };

  const show = () => {
    timer = null;
    const el = trigger;
    const text = el?.getAttribute("data-tip");
    if (!el || spent || !text || !fits(el)) {
      hide();
      return;
    }
    place(el, text);
  };

  const leave = () => {
    hide();
    if (trigger) giveTitle(trigger);
    trigger = null;
    spent = false;
    observer.disconnect();
  };

  // Anything that changed the page: the tooltip goes when its trigger no
  // longer fits; a title set anew while hovered is taken over again.
  const recheck = (records?: MutationRecord[]) => {
    const el = trigger;
    if (!el) return;
    // The tooltip's own changes are not the page's.
    if (records && records.every((r) => tip !== null && tip.contains(r.target))) return;
    if (!el.isConnected) {
      leave();
      return;
    }
    if (el.hasAttribute("title")) takeTitle(el);
    if (!tip) return;
    const text = el.getAttribute("data-tip");
    if (!text || !fits(el)) {
      hide();
      spent = true;
    } else {
      place(el, text);
    }
  };
  const observer = new MutationObserver(recheck);

  const enter = (el: HTMLElement) => {
    if (el === trigger) return;
    leave();
    trigger = el;
    takeTitle(el);
    observer.observe(doc.body, { subtree: true, childList: true, attributes: true, characterData: true });
    timer = setTimeout(show, TOOLTIP_DELAY_MS);
  };

  const onOver = (e: Event) => {
    const target = e.target instanceof Element ? e.target : null;
    const el = target?.closest<HTMLElement>(TRIGGER) ?? null;
    if (el && !(tip && tip.contains(el))) enter(el);
    else leave();
  };
  const onOut = (e: MouseEvent) => {
    const to = e.relatedTarget;
    if (trigger && !(to instanceof Node && trigger.contains(to))) leave();
  };
  const onPress = () => {
    hide();
    if (trigger) spent = true;
  };

  doc.addEventListener("mouseover", onOver, true);
  doc.addEventListener("mouseout", onOut, true);
  for (const type of ["mousedown", "keydown", "wheel"]) doc.addEventListener(type, onPress, true);
  const onScroll = () => recheck();
  doc.addEventListener("scroll", onScroll, true);
  view.addEventListener("blur", onPress);
  return () => {
    leave();
    doc.removeEventListener("mouseover", onOver, true);
    doc.removeEventListener("mouseout", onOut, true);
    for (const type of ["mousedown", "keydown", "wheel"]) doc.removeEventListener(type, onPress, true);
    doc.removeEventListener("scroll", onScroll, true);
    view.removeEventListener("blur", onPress);
  };
}
