// A modal card over a dimmed backdrop. Escape and a click on the backdrop
// call onDismiss when it is given.
import { useEffect, useRef, type ReactNode } from "react";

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
      if (e.key === "Escape") {
        e.stopPropagation();
        onDismiss();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onDismiss]);
  useEffect(() => {
    // Focus the first field or the primary button so the keyboard works at once.
    const el =
      card.current?.querySelector<HTMLElement>("input, textarea, select") ??
      card.current?.querySelector<HTMLElement>("button.primary, button.danger");
    el?.focus();
  }, []);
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
      >
        <h2 className="modal-title">{props.title}</h2>
        <div className="modal-body">{props.children}</div>
        {props.footer && <div className="modal-footer">{props.footer}</div>}
      </div>
    </div>
  );
}
