// "Detect survey lines": a source layer and an output name; while it runs
// the dialog follows the backend job's progress.
import { useState } from "react";
import { analysesStore } from "../../state/analyses";
import {
  initialSurveyLines,
  runSurveyLines,
  surveyLinesProgress,
  withSource,
  type SourceAndName,
} from "../../state/analysis-dialogs";
import { tracker } from "../../state/jobs";
import { layerStore } from "../../state/layers";
import { useStore } from "../../store";
import { Modal } from "../Modal";
import { BusyBar, DialogError, RunFooter, SourcePicker, TextInput, useDialogRun } from "./fields";

function Progress() {
  const jobs = useStore(tracker.store, (s) => s.jobs);
  const { text, percent } = surveyLinesProgress(jobs);
  return (
    <div className="analysis-progress" aria-live="polite">
      <p className="muted">{text}</p>
      <BusyBar percent={percent} />
    </div>
  );
}

export function SurveyLinesDialog({ onClose }: { onClose: () => void }) {
  const layers = useStore(layerStore, (s) => s.layers);
  const [state, setState] = useState<SourceAndName>(() =>
    initialSurveyLines(analysesStore.get().dialogMemory.trackSegmentation, layers),
  );
  const { busy, error, start } = useDialogRun(() => runSurveyLines(state), onClose);

  const cancel = () => {
    if (!busy) onClose();
  };

  return (
    <Modal
      title="Detect survey lines"
      onDismiss={cancel}
      footer={
        <RunFooter busy={busy} canRun={state.sourceLayerId !== null} onCancel={cancel} onRun={start} />
      }
    >
      <div className="dialog-form">
        <p className="muted">
          Detects lawnmower-style scan-line patterns in the source SENSOR layer's points (in flight
          order) and writes a new SENSOR layer. Each output row carries the same lat/lon/value as the
          input plus <code>patternId</code>, <code>scanLineId</code>, and <code>segmentId</code> in{" "}
          <code>extras_json</code>.
        </p>
        <SourcePicker
          layers={layers}
          value={state.sourceLayerId}
          disabled={busy}
          onChange={(id) => setState(withSource(layers, id, "_tracks"))}
        />
        <TextInput
          label="Output layer name"
          value={state.outputName}
          placeholder="<source>_tracks"
          disabled={busy}
          onChange={(outputName) => setState((s) => ({ ...s, outputName }))}
        />
        {busy && <Progress />}
        <DialogError message={error} />
      </div>
    </Modal>
  );
}
