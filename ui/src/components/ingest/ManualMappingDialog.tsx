// "Manual column mapping": a file that no template fits, its columns mapped
// to slots by hand, optionally saved as a template for the next such file.
import { useState } from "react";
import { baseName } from "../../state/jobs";
import {
  closeManualWizard,
  DEFAULT_DATE_FORMAT,
  initialWizard,
  runManualIngest,
  slotsFor,
  wizardCanIngest,
  type ManualWizardRequest,
  type WizardState,
} from "../../state/ingest-dialogs";
import { DialogError, RunFooter, TextInput, useDialogRun } from "../analysis/fields";
import { Modal } from "../Modal";

export function ManualMappingDialog({ req }: { req: ManualWizardRequest }) {
  const [w, setW] = useState<WizardState>(() => initialWizard(req));
  const { busy, error, start } = useDialogRun(() => runManualIngest(req, w), closeManualWizard);

  const cancel = () => {
    if (!busy) closeManualWizard();
  };
  return (
    <Modal
      title="Manual column mapping"
      wide
      onDismiss={cancel}
      footer={
        <RunFooter
          busy={busy}
          canRun={wizardCanIngest(req.kind, w)}
          onCancel={cancel}
          onRun={start}
          runLabel="Ingest"
        />
      }
    >
      <div className="dialog-form">
        <p>
          No template matched <strong data-tip={req.path}>{baseName(req.path)}</strong>. Map each CSV
          column to a slot below; optionally save as a template so the next file with the same shape
          matches automatically.
        </p>
        <div className="mapping-slots">
          {slotsFor(req.kind).map((slot) => {
            const value = w.columns[slot.key] ?? "";
            const format =
              slot.key === "date" ? "dateFormat" : slot.key === "time" ? "timeFormat" : null;
            return (
              <div className="mapping-slot" key={slot.key}>
                <label className="field">
                  <span>{slot.label}</span>
                  <select
                    aria-label={slot.label}
                    value={value}
                    onChange={(e) =>
                      setW((s) => ({
                        ...s,
                        columns: { ...s.columns, [slot.key]: e.target.value || null },
                      }))
                    }
                  >
                    {(slot.optional || value === "") && (
                      <option value="">{slot.optional ? "— none —" : ""}</option>
                    )}
                    {req.headers.map((h) => (
                      <option key={h} value={h}>
                        {h}
                      </option>
                    ))}
                  </select>
                </label>
                {format && (
                  <input
                    aria-label={`${slot.label} format`}
                    value={w[format]}
                    placeholder={DEFAULT_DATE_FORMAT}
                    disabled={value === ""}
                    onChange={(e) => setW((s) => ({ ...s, [format]: e.target.value }))}
                  />
                )}
              </div>
            );
          })}
        </div>
        <h3 className="section-title">Save as template</h3>
        <TextInput
          label="Template name (leave blank to skip)"
          value={w.templateName}
          placeholder="e.g. Acme drone position CSV"
          onChange={(templateName) => setW((s) => ({ ...s, templateName }))}
        />
        <TextInput
          label="Match regex (auto-suggested)"
          value={w.matchRegex}
          onChange={(matchRegex) => setW((s) => ({ ...s, matchRegex }))}
        />
        <DialogError message={error} />
      </div>
    </Modal>
  );
}
