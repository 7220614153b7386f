// "Correct lateral drift": a source layer, an output name and what to do
// with rows that cannot be corrected; the dialog stays open after a run
// and shows its result line.
import { useState } from "react";
import { analysesStore } from "../../state/analyses";
import {
  initialLateral,
  runLateral,
  withSource,
  type LateralState,
} from "../../state/analysis-dialogs";
import { layerStore } from "../../state/layers";
import { useStore } from "../../store";
import { Modal } from "../Modal";
import { DialogError, RunFooter, SourcePicker, TextInput } from "./fields";

const DESCRIPTION =
  "Projects each row's nadir-mounted laser through the drone's pitch / roll / heading to find where it actually hit the ground, and writes a new SENSOR layer with the corrected lat/lon. The source layer is not modified. Rows need pitch, roll, heading, and altitude (treated as AGL in meters); the checkbox below controls what happens to rows that don't.";

export function LateralDialog(props: { onClose: () => void; openedFor?: number | null }) {
  const { onClose } = props;
  const layers = useStore(layerStore, (s) => s.layers);
  const [state, setState] = useState<LateralState>(() =>
    initialLateral(analysesStore.get().dialogMemory.lateral, layers, props.openedFor ?? null),
  );
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);

  const cancel = () => {
    if (!busy) onClose();
  };
  const run = async () => {
    setBusy(true);
    setError(null);
    const outcome = await runLateral(state);
    setBusy(false);
    // No outcome: another project is open now and nothing was sent.
    if (!outcome) return onClose();
    if (outcome.ok) setResult(outcome.line);
    else setError(outcome.message);
  };

  return (
    <Modal
      title="Correct lateral drift"
      onDismiss={cancel}
      footer={
        <RunFooter
          busy={busy}
          canRun={state.sourceLayerId !== null}
          onCancel={cancel}
          onRun={run}
          cancelLabel={result === null ? "Cancel" : "Close"}
        />
      }
    >
      <div className="dialog-form">
        <p className="muted">{DESCRIPTION}</p>
        <SourcePicker
          layers={layers}
          value={state.sourceLayerId}
          onChange={(id) => setState((s) => ({ ...s, ...withSource(layers, id, "_corrected") }))}
        />
        <TextInput
          label="Output layer name"
          value={state.outputName}
          placeholder="<source>_corrected"
          onChange={(outputName) => setState((s) => ({ ...s, outputName }))}
        />
        <label className="radio">
          <input
            type="checkbox"
            checked={state.skipInvalid}
            onChange={(e) => setState((s) => ({ ...s, skipInvalid: e.target.checked }))}
          />
          Skip rows with missing or invalid data
        </label>
        <p className="muted">
          {state.skipInvalid ? "Bad rows are dropped from the output." : "Algorithm halts on the first bad row."}
        </p>
        {result !== null && (
          <p className="analysis-result" role="status">
            {result}
          </p>
        )}
        <DialogError message={error} />
      </div>
    </Modal>
  );
}
