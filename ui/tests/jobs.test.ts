// Job tracking of the progress dialog: folding of "qv://progress" events,
// batches, foreground operations and the project-open entry.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  barPercent,
  counterText,
  formatElapsed,
  JobTracker,
  shownEntry,
  subLabelText,
  type ProgressEvent,
} from "../src/state/jobs";

const started = (jobId: string, label: string, total: number | null = null): ProgressEvent => ({
  kind: "started",
  jobId,
  label,
  total,
});
const progress = (jobId: string, current: number, total: number | null = null): ProgressEvent => ({
  kind: "progress",
  jobId,
  current,
  total,
});
const done = (jobId: string, success: boolean, message: string | null = null): ProgressEvent => ({
  kind: "done",
  jobId,
  success,
  message,
});

function setup() {
  const cancelled: string[] = [];
  let openDone = 0;
  const t = new JobTracker({
    cancelJob: (id) => cancelled.push(id),
    onProjectOpenDone: () => openDone++,
  });
  return { t, cancelled, openDone: () => openDone };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("backend job events", () => {
  it("follows a job from start to success and removes it 2000 ms later", () => {
    const { t } = setup();
    t.applyProgressEvent(started("job-1", "Running leak detection…", 6));
    t.applyProgressEvent(progress("job-1", 3, null)); // a null total keeps the total
    expect(t.find("job-1")).toMatchObject({ current: 3, total: 6, status: "running" });
    t.applyProgressEvent(done("job-1", true));
    expect(shownEntry(t.state)?.status).toBe("done");
    vi.advanceTimersByTime(1999);
    expect(t.find("job-1")).toBeDefined();
    vi.advanceTimersByTime(1);
    expect(t.find("job-1")).toBeUndefined();
  });

  it("ignores progress and done events of jobs it never saw start", () => {
    const { t } = setup();
    t.applyProgressEvent(progress("job-9", 5, 10));
    t.applyProgressEvent(done("job-9", false, "boom"));
    expect(t.state.jobs).toEqual([]);
  });

  it("shows the first failed entry until it is closed, then the next", () => {
    const { t } = setup();
    t.applyProgressEvent(started("job-1", "A"));
    t.applyProgressEvent(started("job-2", "B"));
    t.applyProgressEvent(started("job-3", "C"));
    t.applyProgressEvent(done("job-2", false, "second failed"));
    t.applyProgressEvent(done("job-1", false, "first failed"));
    expect(shownEntry(t.state)?.jobId).toBe("job-1");
    t.dismissJob("job-1");
    expect(shownEntry(t.state)?.jobId).toBe("job-2");
    t.dismissJob("job-2");
    expect(shownEntry(t.state)?.jobId).toBe("job-3");
  });

  it("cancels a plain backend job by its own id", () => {
    const { t, cancelled } = setup();
    t.applyProgressEvent(started("job-4", "Running sensor QC…"));
    t.cancelEntry("job-4");
    expect(cancelled).toEqual(["job-4"]);
  });
});

describe("file batches", () => {
  it("shows the ingest job as sub-progress and counts files itself", () => {
    const { t } = setup();
    const id = t.startBatchJob(3, "Ingesting");
    expect(t.find(id)?.label).toBe("Ingesting 3 files…");
    t.setBatchFile(id, 1, 3, "C:\\logs\\flight-2.csv");
    t.applyProgressEvent(started("job-7", "Ingesting flight-2.csv"));
    t.applyProgressEvent(progress("job-7", 2048));
    t.applyProgressEvent(progress("job-7", 4096));
    const e = t.find(id)!;
    expect(e).toMatchObject({ current: 1, total: 3, childJobId: "job-7", subTotal: null });
    expect(subLabelText(e)).toBe(`Ingesting flight-2.csv — ${(4096).toLocaleString()}`);
    t.applyProgressEvent(done("job-7", true)); // ignored: the batch ends by itself
    expect(t.find("job-7")).toBeUndefined();
    expect(t.find(id)?.status).toBe("running");
  });

  it("moves the bar and the sub-label with the rows of one large file", () => {
    const { t } = setup();
    const id = t.startBatchJob(1, "Ingesting");
    t.setBatchFile(id, 0, 1, "/logs/day.csv");
    t.applyProgressEvent(started("job-5", "Ingesting day.csv"));
    expect(barPercent(t.find(id)!)).toBeNull(); // nothing read yet
    const g = (n: number) => n.toLocaleString();
    // The backend's row total is an estimate from the bytes read until the
    // last block, so it may change as the file goes on.
    const steps: [number, number | null, number, string][] = [
      [1024, 1_000_000, 0.1024, `Ingesting day.csv — ${g(1024)} / ${g(1_000_000)}`],
      [250_000, 1_000_000, 25, `Ingesting day.csv — ${g(250_000)} / ${g(1_000_000)}`],
      [500_000, null, 50, `Ingesting day.csv — ${g(500_000)} / ${g(1_000_000)}`],
      [900_000, 1_200_000, 75, `Ingesting day.csv — ${g(900_000)} / ${g(1_200_000)}`],
    ];
    for (const [current, total, pct, text] of steps) {
      t.applyProgressEvent(progress("job-5", current, total));
      const e = t.find(id)!;
      expect(barPercent(e)).toBeCloseTo(pct, 9);
      expect(subLabelText(e)).toBe(text);
      expect(counterText(e)).toBe("0 / 1"); // files, counted by the page
    }
  });

  it.each([
    // files done, files, rows of the current file, its total → bar
    { current: 1, total: 4, sub: 500, subTotal: 1000, pct: 37.5 },
    { current: 3, total: 4, sub: 1000, subTotal: 1000, pct: 100 },
    { current: 2, total: 4, sub: 700, subTotal: null, pct: 50 },
    { current: 0, total: 2, sub: 0, subTotal: 1000, pct: null },
    { current: 0, total: 2, sub: 300, subTotal: 0, pct: null },
  ])("a batch at file $current/$total with $sub of $subTotal rows fills $pct %", (c) => {
    const entry = {
      jobId: "ui-batch-1",
      label: "Ingesting",
      status: "running" as const,
      message: null,
      current: c.current,
      total: c.total,
      subLabel: "x.csv",
      subCurrent: c.sub,
      subTotal: c.subTotal,
    };
    const pct = barPercent(entry);
    if (c.pct === null) expect(pct).toBeNull();
    else expect(pct).toBeCloseTo(c.pct, 9);
  });

  it("names the file and its position before the backend job starts", () => {
    const { t } = setup();
    const id = t.startBatchJob(1, "Importing");
    expect(t.find(id)?.label).toBe("Importing 1 file…");
    t.setBatchFile(id, 0, 1, "/data/site/outline.kmz");
    expect(subLabelText(t.find(id)!)).toBe("outline.kmz (1/1)");
  });

  it("Cancel stops the running file's backend job and the batch loop", () => {
    const { t, cancelled } = setup();
    const id = t.startBatchJob(2, "Ingesting");
    t.setBatchFile(id, 0, 2, "/a.csv");
    t.applyProgressEvent(started("job-3", "Ingesting a.csv"));
    t.cancelEntry(id);
    expect(cancelled).toEqual(["job-3"]);
    expect(t.isBatchCancelled(id)).toBe(true);
    t.finishBatchJob(id, 0, 2, "cancelled");
    expect(t.isBatchCancelled(id)).toBe(false);
    expect(t.find(id)).toMatchObject({ status: "failed", message: "cancelled" });
    expect(t.find(id)?.subLabel).toBeUndefined();
  });

  it("a Cancel pressed before the file's backend job appears is sent once it starts", () => {
    const { t, cancelled } = setup();
    const id = t.startBatchJob(1, "Ingesting");
    t.setBatchFile(id, 0, 1, "/a.csv");
    t.cancelEntry(id);
    expect(cancelled).toEqual([]);
    t.applyProgressEvent(started("job-7", "Ingesting a.csv"));
    expect(cancelled).toEqual(["job-7"]);
  });

  it.each([
    { doneFiles: 3, message: null, status: "done" },
    { doneFiles: 2, message: null, status: "failed" },
    { doneFiles: 1, message: "this file comes from a different sensor", status: "failed" },
  ])("finishes $doneFiles/3 files with $message as $status", ({ doneFiles, message, status }) => {
    const { t } = setup();
    const id = t.startBatchJob(3, "Ingesting");
    t.finishBatchJob(id, doneFiles, 3, message);
    expect(t.state.activeBatchId).toBeNull();
    expect(t.find(id)).toMatchObject({ status, current: doneFiles, message });
    vi.advanceTimersByTime(2000);
    expect(t.find(id) !== undefined).toBe(status === "failed");
  });
});

describe("foreground operations", () => {
  it("Cancel reaches the backend job the entry picked up, not the page's own id", async () => {
    const { t, cancelled } = setup();
    let finish!: (v: string) => void;
    const op = t.runForegroundOperation("Running leak detection…", () => new Promise<string>((r) => (finish = r)));
    const id = t.state.activeForegroundId!;
    expect(id).toMatch(/^ui-op-\d+$/);
    t.applyProgressEvent(started("job-12", "Running leak detection…", 6));
    expect(t.find(id)).toMatchObject({ total: 6, childJobId: "job-12" });
    t.cancelEntry(id);
    expect(cancelled).toEqual(["job-12"]);
    finish("ok");
    await op;
  });

  it("a Cancel pressed before the backend job appears is sent once it starts", async () => {
    const { t, cancelled } = setup();
    let fail!: (e: unknown) => void;
    const op = t.runForegroundOperation("Deleting layer…", () => new Promise((_, r) => (fail = r)));
    const id = t.state.activeForegroundId!;
    t.cancelEntry(id);
    expect(cancelled).toEqual([]);
    t.applyProgressEvent(started("job-2", "Estimating wind from SENSOR…"));
    expect(cancelled).toEqual(["job-2"]);
    fail({ kind: "Cancelled", message: "cancelled" });
    await expect(op).rejects.toEqual({ kind: "Cancelled", message: "cancelled" });
    expect(t.state.jobs).toEqual([]); // a failed operation leaves no entry
  });

  it("a successful operation shows Success for 2000 ms", async () => {
    const { t } = setup();
    await expect(t.runForegroundOperation("Exporting layer…", async () => 42)).resolves.toBe(42);
    expect(shownEntry(t.state)?.status).toBe("done");
    expect(t.state.activeForegroundId).toBeNull();
    vi.advanceTimersByTime(2000);
    expect(t.state.jobs).toEqual([]);
  });
});

describe("project open", () => {
  it("folds phase and prewarm events into one percent bar and cancels the prewarm", () => {
    const { t, cancelled, openDone } = setup();
    const id = t.startProjectOpen("Opening project…");
    for (const label of ["Opening database…", "Reading schema…", "Registering project…", "Enumerating layers…"]) {
      t.applyProgressEvent(started("project-open-phase", label, 100));
    }
    expect(t.find(id)).toMatchObject({ current: 40, label: "Enumerating layers…" });
    t.raiseProjectOpen(id, 20); // an event moved the bar already: no effect
    expect(t.find(id)?.current).toBe(40);
    t.applyProgressEvent(started("project-open-phase", "Opening project — preparing map tiles…", 8));
    expect(t.find(id)?.current).toBe(50);
    t.applyProgressEvent(progress("project-open-phase", 4, 8));
    expect(t.find(id)?.current).toBe(75);
    t.applyProgressEvent(progress("project-open-phase", 2, 8)); // never backwards
    expect(t.find(id)?.current).toBe(75);
    expect(counterText(t.find(id)!)).toBe("75%");
    t.cancelEntry(id);
    expect(cancelled).toEqual(["project-open-phase"]);
    t.applyProgressEvent(done("project-open-phase", false, "cancelled"));
    expect(t.find(id)).toMatchObject({ current: 100, status: "failed", message: "cancelled" });
    expect(t.state.activeProjectOpenId).toBeNull();
    expect(openDone()).toBe(1);
  });

  it("raises the bar while no event moved it and ends at once without a prewarm", () => {
    const { t } = setup();
    const id = t.startProjectOpen("Creating project…");
    t.setProjectOpenLabel(id, "Preparing map tiles…");
    t.raiseProjectOpen(id, 10);
    t.raiseProjectOpen(id, 20);
    expect(t.find(id)).toMatchObject({ current: 20, label: "Preparing map tiles…" });
    t.finishProjectOpen(id, true, null);
    vi.advanceTimersByTime(2000);
    expect(t.find(id)).toBeUndefined();
  });
});

describe("dialog texts", () => {
  it.each([
    [999, "0s"],
    [1000, "1s"],
    [59_999, "59s"],
    [60_000, "1:00"],
    [75_000, "1:15"],
    [3_605_000, "60:05"],
  ])("elapsed %d ms reads %s", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });

  it("counts with digit grouping, alone when there is no total, nothing at 0", () => {
    const entry = { jobId: "j", label: "", status: "running" as const, message: null };
    expect(counterText({ ...entry, current: 1500, total: 20000 })).toBe(
      `${(1500).toLocaleString()} / ${(20000).toLocaleString()}`,
    );
    expect(counterText({ ...entry, current: 7, total: null })).toBe("7");
    expect(counterText({ ...entry, current: 0, total: null })).toBeNull();
  });
});
