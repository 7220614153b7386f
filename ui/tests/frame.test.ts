// @vitest-environment jsdom
// What the page installs at start: button-press usage events seen before
// the page's own handlers, and uncaught errors logged and reported.
import { afterEach, expect, it } from "vitest";
import { installButtonTracking, installErrorReporting } from "../src/frame";
import { setTransport } from "../src/transport";
import { FakeTransport } from "./fake-transport";

afterEach(() => setTransport(null));

function backend() {
  const fake = new FakeTransport({ analytics_event: () => null, "plugin:log|log": () => null });
  setTransport(fake);
  return fake;
}

it("reports the pressed button by its identifier, even when a handler stops the click", () => {
  const fake = backend();
  installButtonTracking(document);
  document.body.innerHTML = `
    <button aria-label="workflow-qc"><span id="inner">QC</span></button>
    <div role="button" id="role">  Zoom  </div>
    <button id="plain"></button>`;
  document.querySelector("button")!.addEventListener("click", (e) => e.stopPropagation());
  (document.getElementById("inner") as HTMLElement).click();
  (document.getElementById("role") as HTMLElement).click();
  (document.getElementById("plain") as HTMLElement).click();
  document.body.click(); // not a button: nothing
  expect(fake.sent("analytics_event")).toEqual([
    { name: "button pressed", props: { button: "workflow-qc" } },
    { name: "button pressed", props: { button: "Zoom" } },
    { name: "button pressed", props: { button: "unnamed" } },
  ]);
});

it("logs an uncaught error with its location and stack and reports it", () => {
  const fake = backend();
  installErrorReporting(window);
  const error = new Error("boom");
  error.stack = "Error: boom\n    at f (app.js:1:2)";
  window.dispatchEvent(
    new ErrorEvent("error", { message: "boom", filename: "qv://localhost/assets/index.js", lineno: 3, colno: 9, error }),
  );
  expect(fake.sent("plugin:log|log")[0]).toMatchObject({
    level: 5,
    message: "uncaught: boom qv://localhost/assets/index.js:3:9 Error: boom\n    at f (app.js:1:2)",
  });
  expect(fake.sent("analytics_event")).toEqual([{ name: "error", props: { error: "uncaught: boom" } }]);
});
