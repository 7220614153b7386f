// The QC dialog: pick a sensor layer, run the checks, read the report and
// export it as a PDF.
import { useEffect, useRef, useState } from "react";
import type { QcResult } from "../../commands";
import { layerStore } from "../../state/layers";
import {
  closeQcDialog,
  exportQcPdf,
  formatCount,
  formatFrequency,
  formatValueRange,
  groupChecks,
  isSnifferLayer,
  qcStore,
  runQc,
  setQcSourceLayer,
  STATUS_TEXT,
} from "../../state/qc";
import { useStore } from "../../store";
import { Modal } from "../Modal";

export const SNIFFER_NOTE =
  "QC is available only for column sensors, so far. Pick a column (TDLAS) sensor layer.";

function QcReport({ result, generatedAt }: { result: QcResult; generatedAt: string | null }) {
  const rows: [string, string][] = [];
  if (generatedAt) rows.push(["Generated", generatedAt]);
  rows.push(["Layer", result.layerName]);
  rows.push(["Sensor model", result.sensorModel ?? "Unknown"]);
  rows.push(["Sensor type", result.sensorTypeLabel]);
  if (result.dataTimeUtc) rows.push(["Collected (UTC)", result.dataTimeUtc]);
  if (result.dataTimeLocal) rows.push(["Collected (local TZ)", result.dataTimeLocal]);
  return (
    <div className="qc-report" aria-label="qc-report">
      <dl className="qc-header">
        {rows.map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
        <div>
          <dt>Overall data quality</dt>
          <dd className={result.overallOk ? "qc-verdict good" : "qc-verdict warn"}>
            {result.overallOk ? "Good" : "Warnings detected. Please read report"}
          </dd>
        </div>
      </dl>
      <table className="qc-stats">
        <tbody>
          <tr>
            <th>Records</th>
            <td>{formatCount(result.totalRecords)}</td>
          </tr>
          <tr>
            <th>Value frequency</th>
            <td>{formatFrequency(result.valueFrequencyHz)}</td>
          </tr>
          <tr>
            <th>Value range</th>
            <td>{formatValueRange(result.valueMin, result.valueMax)}</td>
          </tr>
        </tbody>
      </table>
      {groupChecks(result.checks).map((g) => (
        <section key={g.group} className="qc-group">
          <h3>{g.group.toUpperCase()}</h3>
          {g.checks.map((c, i) => (
            <div key={i} className="qc-check">
              <div className="qc-check-head">
                <span className="qc-check-name">{c.name}</span>
                <span className={`qc-badge ${c.status in STATUS_TEXT ? c.status : "skipped"}`}>
                  {STATUS_TEXT[c.status] ?? "Skipped"}
                </span>
              </div>
              <div className="qc-field">
                <span className="qc-field-label">Observation</span> {c.observation}
              </div>
              <div className="qc-field">
                <span className="qc-field-label">Reference</span> {c.reference}
              </div>
              <p className="qc-explanation">{c.explanation}</p>
            </div>
          ))}
        </section>
      ))}
    </div>
  );
}

export function QcDialog() {
  const d = useStore(qcStore, (s) => s.qcDialog);
  const layers = useStore(layerStore, (s) => s.layers);
  const open = d !== null;
  // The export's own state lives with the open dialog only.
  const [exporting, setExporting] = useState(false);
  const [exportError, setExportError] = useState<string | null>(null);
  // Set from the click on, save dialog included, so a second click is ignored.
  const exportBusy = useRef(false);
  useEffect(() => {
    if (open) {
      setExporting(false);
      setExportError(null);
      exportBusy.current = false;
    }
  }, [open]);
  if (!d) return null;

  const sensors = layers.filter((l) => l.kind === "sensor");
  const sniffer = isSnifferLayer(d.sourceLayerId);
  const canRun = d.sourceLayerId !== null && !d.busy && !sniffer;
  const result = d.result;

  const doExport = async () => {
    if (exportBusy.current || !result) return;
    exportBusy.current = true;
    setExportError(null);
    const failure = await exportQcPdf(result, d.generatedAt, () => setExporting(true));
    exportBusy.current = false;
    setExporting(false);
    if (failure !== null) setExportError(failure);
  };

  return (
    <Modal
      title="Sensor data QC"
      ariaLabel="qc-dialog"
      wide
      onDismiss={d.busy ? undefined : closeQcDialog}
      onBackdrop={() => {}}
      footer={
        <>
          {result && (
            <button disabled={exporting} onClick={() => void doExport()}>
              {exporting ? "Exporting…" : "Export PDF"}
            </button>
          )}
          <button disabled={d.busy} onClick={closeQcDialog}>
            {result ? "Close" : "Cancel"}
          </button>
          <button className="primary" disabled={!canRun} onClick={() => void runQc()}>
            {d.busy ? "Running…" : "Run"}
          </button>
        </>
      }
    >
      <p>
        Run quality checks over a SENSOR layer's records and report which pass. QC is available for
        column sensors only, so far.
      </p>
      <label className="field">
        <span>Sensor layer</span>
        <select
          aria-label="qc-source-layer"
          disabled={d.busy}
          value={d.sourceLayerId ?? ""}
          onChange={(e) => setQcSourceLayer(e.target.value === "" ? null : Number(e.target.value))}
        >
          <option value="" disabled>
            Pick a sensor layer…
          </option>
          {sensors.map((l) => (
            <option key={l.id} value={l.id}>
              {`${l.name} (${formatCount(l.rowCount)} rows)`}
            </option>
          ))}
        </select>
      </label>
      {sniffer && <p className="note">{SNIFFER_NOTE}</p>}
      {result && <QcReport result={result} generatedAt={d.generatedAt} />}
      {d.error && <p className="error-line">{d.error}</p>}
      {exportError && <p className="error-line">{exportError}</p>}
    </Modal>
  );
}
