// @vitest-environment jsdom
// The panels against a fake command channel: the QC dialog's selection,
// run and export; the tool-server dialog's actions and timers; the support
// flow with its fall-back; the update dialog; and the re-check of the open
// project before a layer changes.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { McpStatus, QcResult } from "../src/commands";
import { QcDialog, SNIFFER_NOTE } from "../src/components/panels/QcDialog";
import { McpDialog } from "../src/components/panels/McpDialog";
import { UpdateDialog } from "../src/components/panels/UpdateDialog";
import { dialogStore, type ConfirmRequest } from "../src/state/dialogs";
import { errorStore } from "../src/state/errors";
import { tracker } from "../src/state/jobs";
import { deleteLayer, renameLayer } from "../src/state/layer-actions";
import { layerStore } from "../src/state/layers";
import {
  applyMcpPort,
  closeMcpDialog,
  copyForMcp,
  COPIED_MS,
  mcpStore,
  openMcpDialog,
  regenerateMcpToken,
  toggleMcpEnabled,
} from "../src/state/mcp";
import { recheckProjectOnFocus } from "../src/state/project-guard";
import { openProjectAt } from "../src/state/projects";
import { enterProject, projectStore } from "../src/state/project-scope";
import {
  closeQcDialog,
  exportQcPdf,
  openQcDialog,
  qcStore,
  runQc,
  setQcSourceLayer,
} from "../src/state/qc";
import {
  EMAIL_KEY,
  editSupportForm,
  NAME_KEY,
  openSupportDialog,
  sendSupportRequest,
  supportStore,
} from "../src/state/support";
import { closeUpdateDialog, downloadUpdate, openUpdateDialog, revealDownloadedUpdate, updateStore } from "../src/state/update";
import { setTransport } from "../src/transport";
import { appError, FakeTransport } from "./fake-transport";
import { layer } from "./layer-fixture";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const flush = () => new Promise((r) => setTimeout(r, 0));

let fake: FakeTransport;
function backend(handlers: FakeTransport["handlers"]) {
  fake = new FakeTransport({
    analytics_event: () => null,
    record_activity: () => null,
    project_active: () => projectStore.get().project,
    layer_list: () => layerStore.get().layers,
    ui_dialog_memory_get: () => null,
    ...handlers,
  });
  setTransport(fake);
}

// Renders `component` into a fresh element; returns it.
let root: Root | null = null;
function render(component: () => unknown): HTMLElement {
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root!.render(createElement(component as never)));
  return host;
}

// The next shared confirmation, answered with `ok`.
async function confirm(ok: boolean): Promise<ConfirmRequest> {
  for (let i = 0; i < 100; i++) {
    const req = dialogStore.get().queue[0];
    if (req) {
      expect(req.type).toBe("confirm");
      (req as ConfirmRequest).resolve(ok);
      return req as ConfirmRequest;
    }
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error("no confirmation was shown");
}

beforeEach(() => {
  enterProject("/p");
  errorStore.set({ error: null });
  dialogStore.set({ queue: [] });
});
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.body.innerHTML = "";
  setTransport(null);
  vi.useRealTimers();
  for (const j of tracker.state.jobs) tracker.dismissJob(j.jobId);
});

function qcResult(extra: Partial<QcResult> = {}): QcResult {
  return {
    layerName: "Flight 3",
    sensorModel: null,
    sensorTypeLabel: "Column (TDLAS)",
    dataTimeUtc: null,
    dataTimeLocal: null,
    totalRecords: 1234567,
    valueFrequencyHz: 9.999,
    valueMin: 1234.5,
    valueMax: 25000,
    checks: [
      {
        status: "warning",
        group: "Positioning",
        name: "Start position",
        observation: "2 of 3 flights start inside.",
        reference: "Normal: every flight starts outside the surveyed area.",
        explanation: "Warm-up.",
      },
      {
        status: "skipped",
        group: "Wind",
        name: "Wind <b>data</b>",
        observation: "None.",
        reference: "Normal: some.",
        explanation: "—",
      },
    ],
    overallOk: false,
    ...extra,
  };
}

describe("QC dialog", () => {
  it("preselects the first sensor layer; a sniffer layer shows the note and disables Run", () => {
    const wind = layer("wind", "Mast");
    const a = layer("sensor", "A", { rowCount: 1500, sensorType: "tdlas" });
    const b = layer("sensor", "B", { sensorType: "sniffer" });
    layerStore.set({ layers: [wind, a, b] });
    backend({});
    openQcDialog();
    expect(qcStore.get().qcDialog).toEqual({
      sourceLayerId: a.id,
      busy: false,
      error: null,
      result: null,
      generatedAt: null,
    });
    const host = render(QcDialog);
    const options = [...host.querySelectorAll("option")].map((o) => o.textContent);
    expect(options).toEqual(["Pick a sensor layer…", `A (${(1500).toLocaleString()} rows)`, "B (0 rows)"]);
    const run = () => [...host.querySelectorAll("button")].find((x) => /^Run/.test(x.textContent!))!;
    expect(run().disabled).toBe(false);
    expect(host.textContent).not.toContain(SNIFFER_NOTE);

    act(() => setQcSourceLayer(b.id));
    expect(host.textContent).toContain(SNIFFER_NOTE);
    expect(run().disabled).toBe(true);
    act(() => setQcSourceLayer(a.id));
    expect(host.textContent).not.toContain(SNIFFER_NOTE);
    act(() => closeQcDialog());
    expect(host.textContent).toBe("");
  });

  it("opens with no selection when there is no sensor layer, or with the layer given", () => {
    const wind = layer("wind", "Mast");
    layerStore.set({ layers: [wind] });
    openQcDialog();
    expect(qcStore.get().qcDialog?.sourceLayerId).toBeNull();
    openQcDialog(42);
    expect(qcStore.get().qcDialog?.sourceLayerId).toBe(42);
  });

  it("runs, shows the report, and drops it when another layer is chosen", async () => {
    const a = layer("sensor", "A");
    const b = layer("sensor", "B");
    layerStore.set({ layers: [a, b] });
    backend({ qc_sensor_layer: () => qcResult() });
    openQcDialog();
    const host = render(QcDialog);
    await act(async () => {
      expect(await runQc()).toEqual(qcResult());
    });
    expect(fake.sent("record_activity")).toEqual([{ action: "tool.qc", detail: { sourceLayerId: a.id } }]);
    expect(fake.sent("qc_sensor_layer")).toEqual([{ layerId: a.id }]);
    const d = qcStore.get().qcDialog!;
    expect(d).toMatchObject({ busy: false, error: null, result: qcResult() });
    expect(d.generatedAt).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC[+-]\d+(:\d\d)?$/);

    const text = host.textContent!;
    expect(text).toContain("Warnings detected. Please read report");
    expect(text).toContain("10.00 Hz");
    expect(text).toContain("Sensor modelUnknown");
    // No timestamps: no "Collected" rows.
    expect(text).not.toContain("Collected");
    expect([...host.querySelectorAll(".qc-group h3")].map((h) => h.textContent)).toEqual(["POSITIONING", "WIND"]);
    expect([...host.querySelectorAll(".qc-badge")].map((h) => h.textContent)).toEqual(["Warning", "Skipped"]);
    // Texts from the backend stay text.
    expect(host.querySelector("b")).toBeNull();
    expect(text).toContain("Wind <b>data</b>");
    expect([...host.querySelectorAll("button")].map((x) => x.textContent)).toEqual(["Export PDF", "Close", "Run"]);

    act(() => setQcSourceLayer(b.id));
    expect(qcStore.get().qcDialog).toMatchObject({ result: null, generatedAt: null });
    expect([...host.querySelectorAll("button")].map((x) => x.textContent)).toEqual(["Cancel", "Run"]);
  });

  it("shows the collected times when the result has them", () => {
    layerStore.set({ layers: [layer("sensor", "A")] });
    openQcDialog();
    qcStore.set((s) => ({
      qcDialog: {
        ...s.qcDialog!,
        result: qcResult({ dataTimeUtc: "2025-06-01 09:15:02 – 11:40:30 UTC", dataTimeLocal: "x (UTC+2)", overallOk: true }),
        generatedAt: "",
      },
    }));
    const host = render(QcDialog);
    expect(host.textContent).toContain("Collected (UTC)2025-06-01 09:15:02 – 11:40:30 UTC");
    expect(host.textContent).toContain("Collected (local TZ)x (UTC+2)");
    expect(host.textContent).not.toContain("Generated");
    expect(host.querySelector(".qc-verdict.good")?.textContent).toBe("Good");
  });

  it("a failed run shows the message; a run that ends after closing changes nothing", async () => {
    layerStore.set({ layers: [layer("sensor", "A")] });
    backend({
      qc_sensor_layer: () => {
        throw appError("Internal", "internal: layer has no records");
      },
    });
    openQcDialog();
    expect(await runQc()).toBeNull();
    expect(qcStore.get().qcDialog).toMatchObject({ busy: false, error: "internal: layer has no records" });
    expect(tracker.state.jobs).toEqual([]);

    let finish!: (r: QcResult) => void;
    backend({ qc_sensor_layer: () => new Promise<QcResult>((r) => (finish = r)) });
    openQcDialog();
    const pending = runQc();
    await flush();
    expect(qcStore.get().qcDialog?.busy).toBe(true);
    closeQcDialog();
    finish(qcResult());
    await pending;
    expect(qcStore.get().qcDialog).toBeNull();

    // Reopened while the earlier run still goes: that run's end is not this
    // dialog's, and a layer change during a run is ignored.
    const other = layer("sensor", "B");
    layerStore.set({ layers: [...layerStore.get().layers, other] });
    openQcDialog();
    const first = runQc();
    await flush();
    setQcSourceLayer(other.id);
    expect(qcStore.get().qcDialog).toMatchObject({ busy: true, sourceLayerId: layerStore.get().layers[0].id });
    const finishFirst = finish;
    closeQcDialog();
    openQcDialog();
    finishFirst(qcResult());
    await first;
    expect(qcStore.get().qcDialog).toMatchObject({ busy: false, result: null, generatedAt: null });
  });

  it("does nothing without a selected layer", async () => {
    layerStore.set({ layers: [] });
    backend({});
    openQcDialog();
    expect(await runQc()).toBeNull();
    expect(fake.calls).toEqual([]);
  });

  it("exports through the save dialog; cancelling sends nothing and a failure gives its message", async () => {
    const result = qcResult();
    backend({ "plugin:dialog|save": () => null, qc_export_pdf: () => null });
    expect(await exportQcPdf(result, null)).toBeNull();
    expect(fake.sent("plugin:dialog|save")).toEqual([
      { options: { defaultPath: "Flight 3_qc.pdf", filters: [{ name: "PDF", extensions: ["pdf"] }] } },
    ]);
    expect(fake.sent("qc_export_pdf")).toEqual([]);

    backend({ "plugin:dialog|save": () => "/out/r.pdf", qc_export_pdf: () => null });
    let writing = false;
    expect(await exportQcPdf(result, null, () => (writing = true))).toBeNull();
    expect(writing).toBe(true);
    expect(fake.sent("qc_export_pdf")).toEqual([{ result, generatedAt: "", outputPath: "/out/r.pdf" }]);

    backend({
      "plugin:dialog|save": () => "/ro/r.pdf",
      qc_export_pdf: () => {
        throw appError("Io", "io: Permission denied (os error 13)");
      },
    });
    expect(await exportQcPdf(result, "2026-03-05 14:07:09 UTC+2")).toBe("io: Permission denied (os error 13)");
    expect(fake.sent("qc_export_pdf")[0].generatedAt).toBe("2026-03-05 14:07:09 UTC+2");
  });

  it("closes with the project", () => {
    layerStore.set({ layers: [layer("sensor", "A")] });
    openQcDialog();
    enterProject("/q");
    expect(qcStore.get().qcDialog).toBeNull();
  });
});

describe("tool-server dialog", () => {
  const status = (extra: Partial<McpStatus> = {}): McpStatus => ({
    enabled: false,
    running: false,
    port: 39200,
    boundAddr: null,
    token: "secret-token",
    lastError: null,
    ...extra,
  });

  it("sends nothing for a bad or unchanged port, and the port command for a new one", async () => {
    backend({ mcp_status: () => status(), mcp_set_port: (a) => status({ port: a.port as number }) });
    await openMcpDialog();
    expect(mcpStore.get()).toMatchObject({ portText: "39200", tokenShown: false, error: null });
    for (const text of ["0", "65536", "12.5", ""]) {
      mcpStore.set({ portText: text });
      await applyMcpPort();
      expect(mcpStore.get().error).toBe(`port must be an integer between 1 and 65535 (got "${text}")`);
    }
    mcpStore.set({ portText: "39200" });
    await applyMcpPort();
    expect(fake.sent("mcp_set_port")).toEqual([]);
    mcpStore.set({ portText: "40000" });
    await applyMcpPort();
    expect(fake.sent("mcp_set_port")).toEqual([{ port: 40000 }]);
    // The error stays after a later success, until the dialog opens again.
    expect(mcpStore.get()).toMatchObject({ portText: "40000", busy: false });
    expect(mcpStore.get().error).toContain("port must be");
    await openMcpDialog();
    expect(mcpStore.get().error).toBeNull();
  });

  it("toggles, regenerates and shows failures as their message", async () => {
    backend({
      mcp_status: () => status(),
      mcp_set_enabled: (a) => status({ enabled: a.enabled as boolean, running: true, boundAddr: "http://127.0.0.1:39200/mcp" }),
      mcp_regenerate_token: () => {
        throw appError("Io", "io: disk full");
      },
    });
    await openMcpDialog();
    await toggleMcpEnabled();
    expect(fake.sent("mcp_set_enabled")).toEqual([{ enabled: true }]);
    expect(mcpStore.get().status?.running).toBe(true);
    await regenerateMcpToken();
    expect(mcpStore.get()).toMatchObject({ error: "io: disk full", busy: false });
  });

  it("shows the last bind error while the server is enabled, not once it is disabled", async () => {
    const failed = { lastError: "bind 39200: Address already in use" };
    backend({
      mcp_status: () => status({ enabled: true, ...failed }),
      // The backend keeps the last error through a stop.
      mcp_set_enabled: (a) => status({ enabled: a.enabled as boolean, ...failed }),
    });
    await openMcpDialog();
    const host = render(McpDialog);
    expect(host.textContent).toContain(failed.lastError);
    await act(async () => toggleMcpEnabled());
    expect(mcpStore.get().status).toMatchObject({ enabled: false, ...failed });
    expect(host.textContent).not.toContain(failed.lastError);
    expect(host.querySelector('[aria-label="mcp-state"]')!.textContent).toBe("disabled");
  });

  it("drops a status that arrives after closing", async () => {
    let answer!: (s: McpStatus) => void;
    backend({ mcp_status: () => new Promise<McpStatus>((r) => (answer = r)) });
    const opening = openMcpDialog();
    await flush();
    closeMcpDialog();
    answer(status());
    await opening;
    expect(mcpStore.get()).toMatchObject({ open: false, status: null });
  });

  it("masks the token until Show; Copy and Copy snippet read Copied for 1500 ms", async () => {
    const writes: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (t: string) => void writes.push(t) },
    });
    backend({ mcp_status: () => status({ enabled: true, lastError: "bind 39200: Address already in use" }) });
    await openMcpDialog();
    vi.useFakeTimers();
    const host = render(McpDialog);
    const token = host.querySelector<HTMLInputElement>('[aria-label="mcp-token-input"]')!;
    const button = (label: string) => host.querySelector<HTMLButtonElement>(`[aria-label="${label}"]`)!;
    expect(token.type).toBe("password");
    expect(host.textContent).not.toContain("secret-token");
    expect(host.textContent).toContain("bind 39200: Address already in use");
    act(() => button("mcp-token-reveal").click());
    expect(token.type).toBe("text");
    expect(button("mcp-token-reveal").textContent).toBe("Hide");
    expect(host.querySelector('[aria-label="mcp-config-snippet"]')!.textContent).toContain("Bearer secret-token");

    await act(async () => copyForMcp("snippet"));
    expect(writes.at(-1)).toContain('"Authorization": "Bearer secret-token"');
    expect(button("mcp-config-copy").textContent).toBe("Copied");
    act(() => vi.advanceTimersByTime(COPIED_MS - 1));
    expect(button("mcp-config-copy").textContent).toBe("Copied");
    await act(async () => copyForMcp("token"));
    expect(writes.at(-1)).toBe("secret-token");
    expect(button("mcp-token-copy").textContent).toBe("Copied");
    expect(button("mcp-config-copy").textContent).toBe("Copy snippet");
    act(() => vi.advanceTimersByTime(COPIED_MS));
    expect(button("mcp-token-copy").textContent).toBe("Copy");
    // The Apply button waits for a changed port.
    expect(button("mcp-port-apply").disabled).toBe(true);
  });

  it("shows no Copied when the clipboard refuses", async () => {
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async () => Promise.reject(new Error("denied")) },
    });
    backend({ mcp_status: () => status() });
    await openMcpDialog();
    await copyForMcp("token");
    expect(mcpStore.get()).toMatchObject({ copied: null, error: null });
  });
});

describe("support", () => {
  beforeEach(() => {
    localStorage.clear();
  });

  it("fills the contact details from storage and stores them trimmed", async () => {
    localStorage.setItem(NAME_KEY, "Ana");
    openSupportDialog();
    expect(supportStore.get().form).toEqual({
      name: "Ana",
      email: "",
      subject: "",
      message: "",
      includeScreenshot: true,
      includeDatabase: false,
    });
    backend({ support_submit_ticket: () => ({ issueKey: null }) });
    editSupportForm({ name: "  Ana B ", email: " a@b.c ", subject: "  tiles  ", message: "  as typed \n", includeScreenshot: false });
    const flow = sendSupportRequest();
    expect(supportStore.get().form).toBeNull();
    const done = await confirm(true);
    await flow;
    expect(done).toMatchObject({
      title: "Request sent",
      message: "Your support request has been sent. Thank you — we'll get back to you by email.",
      confirmLabel: "OK",
      cancelLabel: null,
    });
    expect(localStorage.getItem(NAME_KEY)).toBe("Ana B");
    expect(localStorage.getItem(EMAIL_KEY)).toBe("a@b.c");
    expect(fake.sent("capture_app_window")).toEqual([]);
    expect(fake.sent("support_submit_ticket")).toEqual([
      {
        screenshotPngBase64: null,
        requestText: "  as typed \n",
        contactName: "Ana B",
        contactEmail: "a@b.c",
        subject: "tiles",
        includeDatabase: false,
      },
    ]);
    openSupportDialog();
    expect(supportStore.get().form).toMatchObject({ name: "Ana B", email: "a@b.c", subject: "", message: "" });
  });

  it("names the issue key when the collector gave one", async () => {
    backend({ capture_app_window: () => "iVBOR", support_submit_ticket: () => ({ issueKey: "QV-12" }) });
    openSupportDialog();
    const flow = sendSupportRequest();
    const done = await confirm(true);
    await flow;
    expect(done.message).toBe(
      "Your support request has been filed as QV-12. Thank you — we'll get back to you by email.",
    );
    expect(fake.sent("support_submit_ticket")[0].screenshotPngBase64).toBe("iVBOR");
  });

  it("falls back to saving the same diagnostics as a ZIP, without the subject", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    backend({
      capture_app_window: () => {
        throw appError("Internal", "internal: no window");
      },
      support_submit_ticket: () => {
        throw appError("Internal", "internal: jira submit: HTTP status 500");
      },
      "plugin:dialog|save": () => "/home/u/diag.zip",
      support_report: (a) => ({ path: a.outputPath, bytes: 10 }),
      "plugin:opener|reveal_item_in_dir": () => null,
    });
    openSupportDialog();
    editSupportForm({ name: "N", email: "e@x", subject: "S", message: "M", includeDatabase: true });
    const flow = sendSupportRequest();
    const ask = await confirm(true);
    expect(ask).toMatchObject({
      title: "Couldn't send request",
      confirmLabel: "Save as ZIP…",
      message:
        "We couldn't send your support request: internal: jira submit: HTTP status 500\n\n" +
        `Would you like to save the diagnostics as a ZIP to email to ${import.meta.env.VITE_SUPPORT_EMAIL} instead?`,
    });
    const saved = await confirm(true);
    await flow;
    expect(saved).toMatchObject({
      title: "Diagnostics saved",
      message: `The diagnostics package was saved. Please email it to ${import.meta.env.VITE_SUPPORT_EMAIL}.`,
    });
    const save = fake.sent("plugin:dialog|save")[0] as { options: { defaultPath: string; filters: unknown } };
    expect(save.options.defaultPath).toMatch(/^quorvane-support-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip$/);
    expect(save.options.filters).toEqual([{ name: "ZIP archive", extensions: ["zip"] }]);
    expect(fake.sent("support_report")).toEqual([
      {
        outputPath: "/home/u/diag.zip",
        screenshotPngBase64: null,
        requestText: "M",
        contactName: "N",
        contactEmail: "e@x",
        includeDatabase: true,
      },
    ]);
    expect(fake.sent("plugin:opener|reveal_item_in_dir")).toEqual([{ paths: ["/home/u/diag.zip"] }]);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(
      expect.arrayContaining(["support report: screenshot capture failed", "support: ticket submit failed"]),
    );
    expect(fake.sent("analytics_event")).toContainEqual({
      name: "error",
      props: { error: "Internal: internal: jira submit: HTTP status 500" },
    });
    warn.mockRestore();
  });

  it("declining the fall-back, or cancelling its save dialog, builds nothing", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const handlers = {
      support_submit_ticket: () => {
        throw "offline";
      },
      "plugin:dialog|save": () => null,
      support_report: () => ({ path: "", bytes: 0 }),
    };
    backend(handlers);
    openSupportDialog();
    editSupportForm({ includeScreenshot: false });
    let flow = sendSupportRequest();
    expect((await confirm(false)).message).toContain("We couldn't send your support request: offline");
    await flow;
    openSupportDialog();
    editSupportForm({ includeScreenshot: false });
    flow = sendSupportRequest();
    await confirm(true);
    await flow;
    expect(fake.sent("plugin:dialog|save")).toHaveLength(1);
    expect(fake.sent("support_report")).toEqual([]);
    vi.restoreAllMocks();
  });

  it("a failed save becomes the page's error", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    backend({
      support_submit_ticket: () => {
        throw "offline";
      },
      "plugin:dialog|save": () => "/x.zip",
      support_report: () => {
        throw appError("Io", "io: No such file or directory");
      },
    });
    openSupportDialog();
    editSupportForm({ includeScreenshot: false });
    const flow = sendSupportRequest();
    await confirm(true);
    await flow;
    expect(errorStore.get().error).toEqual({ kind: "Io", message: "io: No such file or directory" });
    vi.restoreAllMocks();
  });
});

describe("update dialog", () => {
  const info = { version: "v0.20.0", url: "https://rel/q.deb", notes: "## 0.20.0\n- **Faster** <script>x()</script>" };

  it("records the offer, the download and the reveal; shows the folder after the download", async () => {
    backend({ update_download: () => "/home/u/Downloads/q.deb", "plugin:opener|reveal_item_in_dir": () => null });
    openUpdateDialog(info);
    const host = render(UpdateDialog);
    expect(host.textContent).toContain("Dear Friend! A new version (v0.20.0) is available. Here is what's new:");
    // The notes are text: no element came from them.
    expect(host.querySelector("script")).toBeNull();
    expect(host.querySelector(".release-notes li strong")?.textContent).toBe("Faster");
    expect(host.querySelector(".release-notes li")?.textContent).toBe("Faster <script>x()</script>");
    await act(async () => downloadUpdate());
    expect(fake.sent("update_download")).toEqual([{ url: "https://rel/q.deb" }]);
    expect(host.textContent).toContain("The new version is downloaded here: /home/u/Downloads");
    await revealDownloadedUpdate();
    act(() => closeUpdateDialog());
    expect(updateStore.get().updateDialog).toBeNull();
    expect(fake.sent("record_activity")).toEqual([
      { action: "update.available", detail: { version: "v0.20.0" } },
      { action: "update.download", detail: { version: "v0.20.0" } },
      { action: "update.reveal", detail: null },
    ]);
  });

  it("skipping records update.skip; a failed download keeps the offer and shows the error", async () => {
    backend({
      update_download: () => {
        throw appError("Internal", "internal: refusing to download from a foreign host: x");
      },
    });
    openUpdateDialog({ ...info, notes: "" });
    const host = render(UpdateDialog);
    expect(host.querySelector(".release-notes")).toBeNull();
    await act(async () => downloadUpdate());
    expect(updateStore.get().updateDialog).toMatchObject({ downloadedPath: null });
    expect(errorStore.get().error?.message).toBe("internal: refusing to download from a foreign host: x");
    act(() => closeUpdateDialog());
    expect(fake.sent("record_activity").at(-1)).toEqual({ action: "update.skip", detail: { version: "v0.20.0" } });
  });
});

describe("the open project changed behind the window", () => {
  it("a rename sends nothing for the old project and the workspace reloads for the new one", async () => {
    const old = layer("sensor", "Old");
    const theirs = { ...layer("sensor", "Theirs"), id: old.id };
    layerStore.set({ layers: [old] });
    backend({ project_active: () => "/agent", layer_list: () => [theirs], layer_rename: () => null });
    const flow = renameLayer(old);
    for (let i = 0; i < 50 && !dialogStore.get().queue[0]; i++) await flush();
    (dialogStore.get().queue[0] as unknown as { resolve: (v: string) => void }).resolve("Renamed");
    await flow;
    expect(fake.sent("layer_rename")).toEqual([]);
    expect(projectStore.get().project).toBe("/agent");
    expect(layerStore.get().layers).toEqual([theirs]);
    expect(errorStore.get().error).toEqual({
      kind: "Project",
      message:
        "The open project was changed outside this window (by a connected agent) to /agent. The workspace now shows that project. Your last change was not sent.",
    });
  });

  it("an unchanged project lets the change through; a failed check sends nothing", async () => {
    const l = layer("sensor", "Mine");
    layerStore.set({ layers: [l] });
    backend({ layer_delete: () => null });
    const flow = deleteLayer(l);
    await confirm(true);
    await flow;
    expect(fake.sent("layer_delete")).toEqual([{ layerId: l.id }]);

    backend({
      project_active: () => {
        throw "Command project_active not found";
      },
      layer_delete: () => null,
    });
    const second = deleteLayer(l);
    await confirm(true);
    await second;
    expect(fake.sent("layer_delete")).toEqual([]);
  });

  it("focus during the page's own open is not taken for an agent's switch", async () => {
    let active = "/p";
    let finishOpen!: () => void;
    backend({
      project_active: () => active,
      project_open: (a) => {
        active = a.path as string;
        return new Promise((r) => (finishOpen = () => r({ dir: a.path, schemaVersion: 1 })));
      },
      project_recent: () => [],
      layer_list: () => [],
    });
    const opening = openProjectAt("/new", "open");
    await flush();
    recheckProjectOnFocus();
    for (let i = 0; i < 5; i++) await flush();
    finishOpen();
    await opening;
    expect(projectStore.get().project).toBe("/new");
    expect(errorStore.get().error).toBeNull();
  });

  it("gaining focus reloads a project an agent closed or opened", async () => {
    backend({ project_active: () => null });
    recheckProjectOnFocus();
    await flush();
    await flush();
    expect(projectStore.get().project).toBeNull();
    expect(errorStore.get().error?.message).toBe(
      "The project was closed outside this window (by a connected agent).",
    );
    backend({ project_active: () => "/p" });
    recheckProjectOnFocus();
    for (let i = 0; i < 5; i++) await flush();
    expect(projectStore.get().project).toBe("/p");
    expect(fake.calls.map((c) => c.cmd)).toEqual(["project_active", "layer_list", "ui_dialog_memory_get"]);
  });
});
