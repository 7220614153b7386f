// The modal progress dialog: one entry of the page's job list at a time,
// with its bar, counter, sub-label, elapsed time and Cancel, then its
// outcome.
import { useEffect, useRef, useState } from "react";
import {
  barPercent,
  counterText,
  formatElapsed,
  shownEntry,
  subLabelText,
  tracker,
  type JobEntry,
} from "../state/jobs";
import { useStore } from "../store";
import { useModalFocus } from "./Modal";

// Elapsed time of the shown running entry, counted from when the dialog
// first showed it running; refreshed every 500 ms, shown after 1 s.
function useElapsed(entry: JobEntry | null): number | null {
  const since = useRef<{ id: string; t: number } | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const running = entry?.status === "running" ? entry.jobId : null;
  if (running && since.current?.id !== running) since.current = { id: running, t: Date.now() };
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(timer);
  }, [running]);
  if (!running || !since.current) return null;
  const ms = Math.max(0, now - since.current.t);
  return ms >= 1000 ? ms : null;
}

export function ProgressDialog() {
  const entry = useStore(tracker.store, shownEntry);
  const elapsed = useElapsed(entry);
  return entry && <ProgressCard entry={entry} elapsed={elapsed} />;
}

function ProgressCard({ entry, elapsed }: { entry: JobEntry; elapsed: number | null }) {
  const card = useRef<HTMLDivElement>(null);
  useModalFocus(card);
  const close = () => tracker.dismissJob(entry.jobId);
  const pct = barPercent(entry);
  const counter = counterText(entry);
  const sub = subLabelText(entry);
  return (
    <div
      className="backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && entry.status !== "running") close();
      }}
    >
      <div
        ref={card}
        className="modal progress"
        role="dialog"
        aria-modal="true"
        aria-label={entry.label}
        tabIndex={-1}
      >
        <h2 className="modal-title">{entry.label}</h2>
        {entry.status === "running" && (
          <>
            <div
              className={`bar${pct === null ? " indeterminate" : ""}`}
              role="progressbar"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={pct === null ? undefined : Math.round(pct)}
            >
              <div className="bar-fill" style={pct === null ? undefined : { width: `${pct}%` }} />
            </div>
            <div className="progress-lines">
              {counter !== null && <div className="progress-counter">{counter}</div>}
              {sub !== null && <div className="progress-sub">{sub}</div>}
              {elapsed !== null && (
                <div className="progress-elapsed">{formatElapsed(elapsed)} elapsed</div>
              )}
            </div>
            <div className="modal-footer">
              <button onClick={() => tracker.cancelEntry(entry.jobId)}>Cancel</button>
            </div>
          </>
        )}
        {entry.status === "done" && (
          <>
            <p className="outcome success">Success</p>
            <div className="modal-footer">
              <button className="primary" onClick={close}>
                Close
              </button>
            </div>
          </>
        )}
        {entry.status === "failed" && (
          <>
            {entry.message === "cancelled" ? (
              <p className="outcome">Cancelled</p>
            ) : (
              <p className="outcome failure" role="alert">
                {entry.message || "Operation failed"}
              </p>
            )}
            <div className="modal-footer">
              <button className="primary" onClick={close}>
                Close
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
