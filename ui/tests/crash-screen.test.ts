// The crash screen of index.html, run in jsdom with its timer captured.
import { readFileSync } from "node:fs";
import { JSDOM } from "jsdom";
import { describe, expect, it } from "vitest";

const html = readFileSync(new URL("../index.html", import.meta.url), "utf8")
  // The module script is not part of what is tested here.
  .replace(/<script type="module"[^>]*><\/script>/, "");

function page() {
  const timers: Array<{ fn: () => void; ms: number }> = [];
  const dom = new JSDOM(html, {
    runScripts: "dangerously",
    beforeParse(window) {
      (window as unknown as { setTimeout: unknown }).setTimeout = (fn: () => void, ms: number) => {
        timers.push({ fn, ms });
        return timers.length;
      };
    },
  });
  const { window } = dom;
  const root = window.document.getElementById("root")!;
  const text = () => root.querySelector("pre")?.textContent ?? null;
  const fireError = (init: Record<string, unknown>) =>
    window.dispatchEvent(new window.ErrorEvent("error", init));
  return { window, root, text, timers, fireError };
}

const footer = "\n\nPlease send this message to %VITE_SUPPORT_EMAIL%.";

describe("crash screen", () => {
  it("shows an uncaught error with its location and stack", () => {
    const p = page();
    p.fireError({
      message: "boom",
      filename: "qv://localhost/assets/index.js",
      lineno: 3,
      colno: 7,
      error: { stack: "Error: boom\n  at f" },
    });
    expect(p.text()).toBe(
      "Quorvane failed to start.\n\nboom\n\nqv://localhost/assets/index.js:3:7\n\nError: boom\n  at f" +
        footer,
    );
  });

  it("names an error without message or file 'Script error' and paints only the first", () => {
    const p = page();
    p.fireError({});
    p.fireError({ message: "second" });
    expect(p.root.querySelectorAll("pre").length).toBe(1);
    expect(p.text()).toBe("Quorvane failed to start.\n\nScript error\n\n" + footer);
  });

  it("shows an unhandled rejection by its stack, else its text", () => {
    for (const [reason, detail] of [
      [{ stack: "Error: no\n  at g" }, "Error: no\n  at g"],
      ["plain reason", "plain reason"],
    ] as const) {
      const p = page();
      const ev = new p.window.Event("unhandledrejection") as Event & { reason?: unknown };
      ev.reason = reason;
      p.window.dispatchEvent(ev);
      expect(p.text()).toBe(
        "Quorvane failed to start.\n\nUnhandled promise rejection\n\n" + detail + footer,
      );
    }
  });

  it("paints nothing once the interface has mounted", () => {
    const p = page();
    p.root.appendChild(p.window.document.createElement("main"));
    p.fireError({ message: "late" });
    expect(p.text()).toBeNull();
  });

  it("reports a page that never rendered 10 seconds after load", () => {
    const p = page();
    p.window.dispatchEvent(new p.window.Event("load"));
    const timer = p.timers.find((t) => t.ms === 10000);
    expect(timer).toBeDefined();
    expect(p.text()).toBeNull();
    timer!.fn();
    expect(p.text()).toBe(
      "Quorvane failed to start.\n\nThe application did not render.\n\n" +
        "The window loaded but the interface never appeared. See the application log for details." +
        footer,
    );
    const pre = p.root.querySelector("pre")!;
    expect(pre.style.whiteSpace).toBe("pre-wrap");
    expect(pre.style.color).toBe("rgb(245, 245, 245)");
    expect(pre.style.background).toContain("rgb(30, 30, 30)");
  });
});
