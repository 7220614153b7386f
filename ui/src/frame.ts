// What the page installs once at start, before it renders: console errors
// and warnings forwarded to the backend log, the usage event of every button
// press, and the report of uncaught errors and unhandled rejections.
import { cut, LogLevel, logToBackend, trackEvent } from "./ipc";

export function formatLogArg(arg: unknown): string {
  if (typeof arg === "string") return arg;
  if (arg instanceof Error) return `${arg.name}: ${arg.message}`;
  try {
    const json = JSON.stringify(arg);
    if (json !== undefined) return json;
  } catch {
    // cyclic or otherwise not JSON: the plain text form below
  }
  return String(arg);
}

export function formatLogArgs(args: readonly unknown[]): string {
  return args.map(formatLogArg).join(" ");
}

export function installLogForwarding(): void {
  const original = { error: console.error, warn: console.warn };
  console.error = (...args: unknown[]) => {
    original.error.apply(console, args);
    logToBackend(LogLevel.Error, formatLogArgs(args));
  };
  console.warn = (...args: unknown[]) => {
    original.warn.apply(console, args);
    logToBackend(LogLevel.Warn, formatLogArgs(args));
  };
}

// The label of a pressed button: accessible label, else title (the page's
// tooltip, data-tip), else its trimmed text, else "unnamed"; cut to 80
// characters.
export function buttonLabel(el: Element): string {
  const aria = el.getAttribute("aria-label");
  const title = el.getAttribute("data-tip") ?? el.getAttribute("title");
  const text = (el.textContent ?? "").trim();
  return cut(aria || title || text || "unnamed", 80);
}

export function installButtonTracking(doc: Document = document): void {
  doc.addEventListener(
    "click",
    (e) => {
      const target = e.target instanceof Element ? e.target : null;
      const el = target?.closest('button, [role="button"]');
      if (el) trackEvent("button pressed", { button: buttonLabel(el) });
    },
    true,
  );
}

export function installErrorReporting(win: Window = window): void {
  win.addEventListener("error", (e: ErrorEvent) => {
    const message = e.message || (e.error instanceof Error ? e.error.message : String(e.error));
    const location = e.filename ? `${e.filename}:${e.lineno}:${e.colno}` : "";
    const stack = e.error instanceof Error && e.error.stack ? e.error.stack : "";
    logToBackend(LogLevel.Error, [`uncaught: ${message}`, location, stack].join(" "));
    trackEvent("error", { error: cut(`uncaught: ${message}`, 500) });
  });
  win.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
    const reason = formatLogArg(e.reason);
    logToBackend(LogLevel.Error, `unhandledrejection: ${reason}`);
    trackEvent("error", { error: cut(`unhandledrejection: ${reason}`, 500) });
  });
}
