// "Estimate wind from SENSOR": a source layer, an output name and the wind
// solver's settings (the speed correction in view, the rest behind
// "Advanced").
import { useState } from "react";
import { analysesStore } from "../../state/analyses";
import {
  initialWindEstimation,
  runWindEstimation,
  WIND_FIELDS,
  withSource,
  type WindEstimationState,
} from "../../state/analysis-dialogs";
import { layerStore } from "../../state/layers";
import { useStore } from "../../store";
import { Modal } from "../Modal";
import {
  AdvancedToggle,
  DialogError,
  NumberInput,
  RunFooter,
  SourcePicker,
  TextInput,
  useDialogRun,
} from "./fields";

const DESCRIPTION =
  "Recovers a (speed, direction) estimate from pitch / roll / heading / GPS using a least-squares solve. Produces a single averaged arrow placed at the centroid of the source sensor data; if the full-flight window can't be solved, the backend auto-halves the window and retries up to three times before erroring out.";

export function WindEstimationDialog(props: { onClose: () => void; openedFor?: number | null }) {
  const { onClose } = props;
  const layers = useStore(layerStore, (s) => s.layers);
  const [state, setState] = useState<WindEstimationState>(() =>
    initialWindEstimation(analysesStore.get().dialogMemory.wind, layers, props.openedFor ?? null),
  );
  const [advanced, setAdvanced] = useState(false);
  const { busy, error, start } = useDialogRun(() => runWindEstimation(state), onClose);

  const cancel = () => {
    if (!busy) onClose();
  };
  const field = (f: (typeof WIND_FIELDS)[number]) => (
    <NumberInput
      key={f.key}
      label={f.label}
      value={state.fields[f.key] ?? ""}
      placeholder={f.placeholder}
      onChange={(t) => setState((s) => ({ ...s, fields: { ...s.fields, [f.key]: t } }))}
    />
  );

  return (
    <Modal
      title="Estimate wind from SENSOR"
      onDismiss={cancel}
      footer={
        <RunFooter busy={busy} canRun={state.sourceLayerId !== null} onCancel={cancel} onRun={start} />
      }
    >
      <div className="dialog-form">
        <p className="muted">{DESCRIPTION}</p>
        <p className="muted">
          <strong>Caveat:</strong> absolute speed carries a drone-specific bias on the order of ±20% —
          adjust with the speed-correction factor below if you have an independent anemometer.
          Direction is not corrected.
        </p>
        <SourcePicker
          layers={layers}
          value={state.sourceLayerId}
          onChange={(id) => setState((s) => ({ ...s, ...withSource(layers, id, "_wind") }))}
        />
        <TextInput
          label="Output layer name"
          value={state.outputName}
          placeholder="<source>_wind"
          onChange={(outputName) => setState((s) => ({ ...s, outputName }))}
        />
        {WIND_FIELDS.filter((f) => !f.advanced).map(field)}
        <AdvancedToggle open={advanced} onToggle={() => setAdvanced(!advanced)} />
        {advanced && WIND_FIELDS.filter((f) => f.advanced).map(field)}
        <DialogError message={error} />
      </div>
    </Modal>
  );
}
