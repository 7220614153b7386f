// The page's list of operations it waits for, shown one at a time in the
// progress dialog: backend jobs from "qv://progress" events, file batches,
// foreground operations around one command, and the project-open entry.
// Events of backend jobs fold into the page's own entry while one is
// current, and the entry remembers that job's id so its Cancel reaches the
// backend.
import { cmd } from "../commands";
import { Store } from "../store";
import { showError } from "./errors";
import { refreshLayers } from "./layers";

export interface ProgressEvent {
  kind: "started" | "progress" | "done";
  jobId: string;
  label?: string;
  total?: number | null;
  current?: number;
  success?: boolean;
  message?: string | null;
}

export interface JobEntry {
  jobId: string;
  label: string;
  current: number;
  total: number | null;
  status: "running" | "done" | "failed";
  message: string | null;
  isPercentScale?: boolean;
  subLabel?: string;
  subCurrent?: number;
  subTotal?: number | null;
  // The backend job running inside this page entry (batch, foreground
  // operation or project open): the one Cancel must stop.
  childJobId?: string;
  prewarmBaselinePct?: number;
  prewarmDenominator?: number;
  // Project open: an event has moved the bar since the entry began.
  movedByEvent?: boolean;
  // Cancel was pressed before any backend job showed up in this entry.
  cancelRequested?: boolean;
}

export interface JobsState {
  jobs: JobEntry[];
  activeBatchId: string | null;
  activeProjectOpenId: string | null;
  activeForegroundId: string | null;
}

export interface JobTrackerDeps {
  // Sends progress_cancel for a backend job id; failures are the caller's.
  cancelJob(jobId: string): void;
  // A project open ended through its done event (the layer list changed).
  onProjectOpenDone?(): void;
}

export const DONE_LINGER_MS = 2000;

const initial: JobsState = {
  jobs: [],
  activeBatchId: null,
  activeProjectOpenId: null,
  activeForegroundId: null,
};

export class JobTracker {
  readonly store = new Store<JobsState>(initial);
  private readonly cancelledBatches = new Set<string>();
  private counters = { batch: 0, open: 0, op: 0 };

  constructor(private readonly deps: JobTrackerDeps) {}

  get state(): JobsState {
    return this.store.get();
  }

  find(id: string): JobEntry | undefined {
    return this.state.jobs.find((j) => j.jobId === id);
  }

  private put(entry: JobEntry): void {
    this.store.set((s) => {
      const i = s.jobs.findIndex((j) => j.jobId === entry.jobId);
      const jobs = [...s.jobs];
      if (i >= 0) jobs[i] = entry;
      else jobs.push(entry);
      return { jobs };
    });
  }

  private patch(id: string, change: (e: JobEntry) => JobEntry): boolean {
    const e = this.find(id);
    if (!e) return false;
    this.put(change(e));
    return true;
  }

  private removeLater(id: string): void {
    const entry = this.find(id);
    setTimeout(() => {
      // Only the entry that finished goes; a newer one under the id stays.
      if (this.find(id) === entry) this.dismissJob(id);
    }, DONE_LINGER_MS);
  }

  dismissJob = (id: string): void => {
    this.store.set((s) => ({ jobs: s.jobs.filter((j) => j.jobId !== id) }));
  };

  applyProgressEvent = (ev: ProgressEvent): void => {
    const s = this.state;
    if (s.activeProjectOpenId && ev.jobId !== s.activeProjectOpenId) {
      if (this.find(s.activeProjectOpenId)) {
        this.foldIntoProjectOpen(s.activeProjectOpenId, ev);
        return;
      }
    }
    if (s.activeBatchId && ev.jobId !== s.activeBatchId) {
      const id = s.activeBatchId;
      if (ev.kind === "started") {
        this.patch(id, (e) => ({
          ...e,
          childJobId: ev.jobId,
          subLabel: ev.label ?? "",
          subCurrent: 0,
          subTotal: ev.total ?? null,
        }));
        // Cancel pressed before this file's job showed up.
        if (this.cancelledBatches.has(id)) this.deps.cancelJob(ev.jobId);
      } else if (ev.kind === "progress") {
        this.patch(id, (e) => ({
          ...e,
          subCurrent: ev.current ?? 0,
          subTotal: ev.total ?? e.subTotal ?? null,
        }));
      }
      return;
    }
    if (s.activeForegroundId && ev.jobId !== s.activeForegroundId) {
      const id = s.activeForegroundId;
      if (ev.kind === "started") {
        const absorbed = this.patch(id, (e) => ({
          ...e,
          label: ev.label ?? e.label,
          total: ev.total ?? null,
          childJobId: ev.jobId,
        }));
        if (absorbed && this.find(id)?.cancelRequested) this.deps.cancelJob(ev.jobId);
      } else if (ev.kind === "progress") {
        this.patch(id, (e) => ({
          ...e,
          current: ev.current ?? e.current,
          total: ev.total ?? e.total,
        }));
      }
      return;
    }
    if (ev.kind === "started") {
      this.put({
        jobId: ev.jobId,
        label: ev.label ?? "",
        current: 0,
        total: ev.total ?? null,
        status: "running",
        message: null,
      });
    } else if (ev.kind === "progress") {
      this.patch(ev.jobId, (e) => ({
        ...e,
        current: ev.current ?? e.current,
        total: ev.total ?? e.total,
      }));
    } else if (this.find(ev.jobId)) {
      this.patch(ev.jobId, (e) => ({
        ...e,
        status: ev.success ? "done" : "failed",
        message: ev.message ?? null,
      }));
      if (ev.success) this.removeLater(ev.jobId);
    }
  };

  // --- File batches ---------------------------------------------------------

  startBatchJob(total: number, verb: "Ingesting" | "Importing"): string {
    const jobId = `ui-batch-${++this.counters.batch}`;
    const label = total === 1 ? `${verb} 1 file…` : `${verb} ${total} files…`;
    this.put({ jobId, label, current: 0, total, status: "running", message: null });
    this.store.set({ activeBatchId: jobId });
    return jobId;
  }

  setBatchFile(id: string, index: number, total: number, path: string): void {
    this.patch(id, (e) => ({
      ...e,
      current: index,
      subLabel: `${baseName(path)} (${index + 1}/${total})`,
      subCurrent: 0,
      subTotal: null,
    }));
  }

  isBatchCancelled(id: string): boolean {
    return this.cancelledBatches.has(id);
  }

  finishBatchJob(id: string, done: number, total: number, message: string | null): void {
    if (this.state.activeBatchId === id) this.store.set({ activeBatchId: null });
    this.cancelledBatches.delete(id);
    const ok = message === null && done === total;
    const existed = this.patch(id, (e) => {
      const { subLabel: _l, subCurrent: _c, subTotal: _t, ...rest } = e;
      return { ...rest, current: done, status: ok ? "done" : "failed", message };
    });
    if (existed && ok) this.removeLater(id);
  }

  cancelBatch = (id: string): void => {
    this.cancelledBatches.add(id);
    const child = this.find(id)?.childJobId;
    if (child) this.deps.cancelJob(child);
  };

  // The dialog's Cancel for the entry it shows.
  cancelEntry = (id: string): void => {
    if (id === this.state.activeBatchId) {
      this.cancelBatch(id);
      return;
    }
    const e = this.find(id);
    if (!e) return;
    if (e.childJobId) {
      this.deps.cancelJob(e.childJobId);
    } else if (id.startsWith("ui-")) {
      // No backend job has shown up yet: cancel it as soon as it does.
      this.put({ ...e, cancelRequested: true });
    } else {
      this.deps.cancelJob(id);
    }
  };

  // --- Foreground operations ------------------------------------------------

  async runForegroundOperation<T>(label: string, op: () => Promise<T>): Promise<T> {
    const jobId = `ui-op-${++this.counters.op}`;
    this.put({ jobId, label, current: 0, total: null, status: "running", message: null });
    this.store.set({ activeForegroundId: jobId });
    const release = () => {
      if (this.state.activeForegroundId === jobId) this.store.set({ activeForegroundId: null });
    };
    let result: T;
    try {
      result = await op();
    } catch (e) {
      release();
      this.dismissJob(jobId);
      throw e;
    }
    release();
    if (
      this.patch(jobId, (e) => ({
        ...e,
        current: e.total ?? e.current,
        status: "done",
        message: null,
      }))
    ) {
      this.removeLater(jobId);
    }
    return result;
  }

  // --- Project open ---------------------------------------------------------

  startProjectOpen(label: string): string {
    const jobId = `ui-open-${++this.counters.open}`;
    this.put({
      jobId,
      label,
      current: 0,
      total: 100,
      status: "running",
      message: null,
      isPercentScale: true,
    });
    this.store.set({ activeProjectOpenId: jobId });
    return jobId;
  }

  private foldIntoProjectOpen(id: string, ev: ProgressEvent): void {
    if (ev.kind === "started") {
      this.patch(id, (e) => {
        const current = Math.min(100, e.current + 10);
        return {
          ...e,
          current,
          label: ev.label ?? e.label,
          prewarmBaselinePct: current,
          prewarmDenominator: ev.total ? ev.total : 1,
          childJobId: ev.jobId,
          movedByEvent: true,
        };
      });
    } else if (ev.kind === "progress") {
      this.patch(id, (e) => {
        const base = e.prewarmBaselinePct ?? e.current;
        const denom = e.prewarmDenominator ?? 1;
        const target = base + ((ev.current ?? 0) / denom) * (100 - base);
        return { ...e, current: Math.min(100, Math.max(e.current, target)), movedByEvent: true };
      });
    } else {
      this.finishProjectOpen(id, ev.success === true, ev.message ?? null);
      this.deps.onProjectOpenDone?.();
    }
  }

  setProjectOpenLabel(id: string, label: string): void {
    this.patch(id, (e) => ({ ...e, label }));
  }

  // Raises the bar to `pct` while no event has moved it.
  raiseProjectOpen(id: string, pct: number): void {
    this.patch(id, (e) => (e.movedByEvent ? e : { ...e, current: Math.max(e.current, pct) }));
  }

  finishProjectOpen(id: string, ok: boolean, message: string | null): void {
    if (this.state.activeProjectOpenId === id) this.store.set({ activeProjectOpenId: null });
    if (
      this.patch(id, (e) => ({
        ...e,
        current: 100,
        status: ok ? "done" : "failed",
        message: ok ? null : message,
      })) &&
      ok
    ) {
      this.removeLater(id);
    }
  }

  // Ends the open without an outcome of its own (ProjectTooNew: a dialog
  // takes over).
  removeProjectOpen(id: string): void {
    if (this.state.activeProjectOpenId === id) this.store.set({ activeProjectOpenId: null });
    this.dismissJob(id);
  }
}

// The page's one tracker: Cancel reaches the backend, and a project open
// that ends by its done event reads the layer list again.
export const tracker = new JobTracker({
  cancelJob: (jobId) => {
    cmd.progressCancel(jobId).catch(showError);
  },
  onProjectOpenDone: () => {
    void refreshLayers();
  },
});

// The entry the dialog shows: the first failed one, else the running
// current batch, else the first running one, else the first done one.
export function shownEntry(s: JobsState): JobEntry | null {
  const failed = s.jobs.find((j) => j.status === "failed");
  if (failed) return failed;
  if (s.activeBatchId) {
    const b = s.jobs.find((j) => j.jobId === s.activeBatchId);
    if (b && b.status === "running") return b;
  }
  return s.jobs.find((j) => j.status === "running") ?? s.jobs.find((j) => j.status === "done") ?? null;
}

export function baseName(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i >= 0 ? path.slice(i + 1) : path;
}

// "{s}s" below one minute, "{m}:{ss}" from one minute on.
export function formatElapsed(ms: number): string {
  const secs = Math.floor(ms / 1000);
  if (secs < 60) return `${secs}s`;
  const m = Math.floor(secs / 60);
  const s = secs % 60;
  return `${m}:${String(s).padStart(2, "0")}`;
}

// The share done of the job running inside the entry (a batch's current
// file), 0 to 1, or null while its total is unknown.
function subFraction(e: JobEntry): number | null {
  if (e.subTotal == null || !(e.subTotal > 0) || e.subCurrent === undefined) return null;
  return Math.min(1, Math.max(0, e.subCurrent / e.subTotal));
}

// Bar fill in percent, or null for an indeterminate bar. Inside a batch the
// current file's rows move the bar too: a single large file would otherwise
// sit at "0 / 1" files until it ends.
export function barPercent(e: JobEntry): number | null {
  if (e.total === null || !(e.total > 0)) return null;
  const done = e.current + (subFraction(e) ?? 0);
  if (done === 0) return null;
  return Math.min(100, Math.max(0, (done / e.total) * 100));
}

const grouping = new Intl.NumberFormat();

export function formatCount(n: number): string {
  return grouping.format(n);
}

export function counterText(e: JobEntry): string | null {
  if (e.isPercentScale) return `${Math.round(e.current)}%`;
  if (e.total !== null) return `${formatCount(e.current)} / ${formatCount(e.total)}`;
  if (e.current > 0) return formatCount(e.current);
  return null;
}

export function subLabelText(e: JobEntry): string | null {
  if (e.subLabel === undefined) return null;
  if (e.subCurrent !== undefined && e.subCurrent > 0) {
    if (subFraction(e) !== null) {
      return `${e.subLabel} — ${formatCount(e.subCurrent)} / ${formatCount(e.subTotal!)}`;
    }
    return `${e.subLabel} — ${formatCount(e.subCurrent)}`;
  }
  return e.subLabel;
}
