// "Run leak detection": source, optional wind and sector layers, output
// name and the detection parameters (two in view, the rest behind
// "Advanced").
import { useState } from "react";
import { analysesStore, saveDialogMemory } from "../../state/analyses";
import {
  initialLeak,
  LEAK_FIELDS,
  layersOf,
  leakMemory,
  leakWithSource,
  runLeak,
  type LeakState,
} from "../../state/analysis-dialogs";
import { layerStore } from "../../state/layers";
import { useStore } from "../../store";
import { Modal } from "../Modal";
import {
  AdvancedToggle,
  DialogError,
  LayerPicker,
  NumberInput,
  RunFooter,
  SourcePicker,
  TextInput,
  useDialogRun,
} from "./fields";

const HINT =
  "Six-step pipeline (threshold → DBSCAN → wind-position weighting → weighted centroid → secondary-cloud removal → sector clip). Each leak is placed at the cluster's weighted center-of-mass position; for a point source under a uniformly directed wind the cluster center may be shifted downwind of the true source.";

export function LeakDialog({ onClose }: { onClose: () => void }) {
  const layers = useStore(layerStore, (s) => s.layers);
  const [state, setState] = useState<LeakState>(() =>
    initialLeak(analysesStore.get().dialogMemory.leak, layers),
  );
  const [advanced, setAdvanced] = useState(false);
  const { busy, error, start } = useDialogRun(() => runLeak(state), onClose);

  const cancel = () => {
    if (busy) return;
    void saveDialogMemory("leak", leakMemory(state));
    onClose();
  };
  const setField = (key: string, text: string) =>
    setState((s) => ({ ...s, fields: { ...s.fields, [key]: text } }));

  return (
    <Modal
      title="Run leak detection"
      onDismiss={cancel}
      footer={
        <RunFooter busy={busy} canRun={state.sourceLayerId !== null} onCancel={cancel} onRun={start} />
      }
    >
      <div className="dialog-form">
        <p className="muted">{HINT}</p>
        <SourcePicker
          layers={layers}
          value={state.sourceLayerId}
          onChange={(id) => setState((s) => leakWithSource(s, id, layers))}
        />
        <LayerPicker
          label="WIND layer (optional)"
          layers={layersOf(layers, "wind")}
          value={state.windLayerId}
          none="— none (skip wind correction) —"
          describe={(l) => l.name}
          onChange={(id) => setState((s) => ({ ...s, windLayerId: id }))}
        />
        <LayerPicker
          label="Sector BOUNDARIES layer (optional)"
          layers={layersOf(layers, "boundaries")}
          value={state.boundaryLayerId}
          none="— none (keep all clusters) —"
          describe={(l) => l.name}
          onChange={(id) => setState((s) => ({ ...s, boundaryLayerId: id }))}
        />
        <TextInput
          label="Output layer name"
          value={state.outputName}
          placeholder="<source>_leaks_<threshold>"
          onChange={(outputName) => setState((s) => ({ ...s, outputName }))}
        />
        {LEAK_FIELDS.filter((f) => !f.advanced).map((f) => (
          <NumberInput
            key={f.key}
            label={f.label}
            value={state.fields[f.key] ?? ""}
            placeholder={f.placeholder}
            onChange={(t) => setField(f.key, t)}
          />
        ))}
        <AdvancedToggle open={advanced} onToggle={() => setAdvanced(!advanced)} />
        {advanced &&
          LEAK_FIELDS.filter((f) => f.advanced).map((f) => (
            <NumberInput
              key={f.key}
              label={f.label}
              value={state.fields[f.key] ?? ""}
              placeholder={f.placeholder}
              step={f.key === "dbscanMinSamples" ? 1 : "any"}
              onChange={(t) => setField(f.key, t)}
            />
          ))}
        <DialogError message={error} />
      </div>
    </Modal>
  );
}
