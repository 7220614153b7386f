// A modal card over a dimmed backdrop. Escape and a click on the backdrop
// call onDismiss when it is given. While it is open the keyboard stays in
// it; on close, focus goes back to what had it before.
import { useEffect, useRef, type ReactNode, type RefObject } from "react";

// The open modal cards, the newest (the one on top) last. Only the top one
// keeps focus and answers Escape: a prompt over a dialog closes alone.
const openCards: HTMLElement[] = [];

const isTop = (card: HTMLElement) => openCards[openCards.length - 1] === card;

const FOCUSABLE =
  'a[href], button, input:not([type="hidden"]), select, textarea, iframe, [tabindex]:not([tabindex="-1"])';

function focusables(card: HTMLElement): HTMLElement[] {
  return [...card.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !el.matches(":disabled") && !el.closest("[hidden]"),
  );
}

// The first field, else the primary button, else whatever takes focus, else
// the card itself, so the keyboard works at once. Without scrolling when
// focus comes back to a card: its view (a failure brought into sight) stays.
function focusFirst(card: HTMLElement, options?: FocusOptions): void {
  const el =
    card.querySelector<HTMLElement>("input:not(:disabled), textarea:not(:disabled), select:not(:disabled)") ??
    card.querySelector<HTMLElement>("button.primary:not(:disabled), button.danger:not(:disabled)") ??
    focusables(card)[0] ??
    card;
  el.focus(options);
}

// The Tab key, with or without Shift: the window's web view names
// Shift+Tab "Unidentified" (its key is GTK's ISO_Left_Tab), with the code
// of the Tab key.
export function isTabKey(e: KeyboardEvent): boolean {
  return e.key === "Tab" || e.code === "Tab";
}

// Traps Tab inside `card` while it is the top modal and gives focus back to
// the opener when it goes.
export function useModalFocus(card: RefObject<HTMLElement>): void {
  useEffect(() => {
    const el = card.current;
    if (!el) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openCards.push(el);
    focusFirst(el);

    const onKey = (e: KeyboardEvent) => {
      if (!isTabKey(e) || !isTop(el)) return;
      const list = focusables(el);
      const active = document.activeElement;
      const inside = active instanceof Node && el.contains(active);
      if (list.length === 0) {
        e.preventDefault();
        el.focus();
      } else if (!inside) {
        e.preventDefault();
        (e.shiftKey ? list[list.length - 1] : list[0]).focus();
      } else if (e.shiftKey && active === list[0]) {
        e.preventDefault();
        list[list.length - 1].focus();
      } else if (!e.shiftKey && active === list[list.length - 1]) {
        e.preventDefault();
        list[0].focus();
      }
    };
    // Focus that reaches behind the card (a click on the backdrop's page,
    // a script) is brought back.
    const onFocusIn = (e: FocusEvent) => {
      if (isTop(el) && e.target instanceof Node && !el.contains(e.target)) focusFirst(el, { preventScroll: true });
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      const at = openCards.indexOf(el);
      if (at >= 0) openCards.splice(at, 1);
      const under = openCards[openCards.length - 1];
      const still = { preventScroll: true };
      if (opener?.isConnected && (!under || under.contains(opener))) opener.focus(still);
      const now = document.activeElement;
      if (under && !(now instanceof Node && under.contains(now))) focusFirst(under, still);
    };
  }, [card]);
}

export function Modal(props: {
  title: string;
  children: ReactNode;
  footer?: ReactNode;
  onDismiss?: () => void;
  onBackdrop?: () => void;
  wide?: boolean;
  labelledId?: string;
  // The dialog's accessible name when it is not its title.
  ariaLabel?: string;
}) {
  const { onDismiss } = props;
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!onDismiss) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && card.current && isTop(card.current)) {
        e.stopPropagation();
        onDismiss();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onDismiss]);
  useModalFocus(card);
  const backdrop = props.onBackdrop ?? props.onDismiss;
  return (
    <div
      className="backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) backdrop?.();
      }}
    >
      <div
        ref={card}
        className={`modal${props.wide ? " wide" : ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={props.ariaLabel ?? props.title}
        tabIndex={-1}
      >
        <h2 className="modal-title">{props.title}</h2>
        <div className="modal-body">{props.children}</div>
        {props.footer && <div className="modal-footer">{props.footer}</div>}
      </div>
    </div>
  );
}
