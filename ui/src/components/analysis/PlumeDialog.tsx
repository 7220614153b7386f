// "Estimate plume flow rate": the sensor, wind and plume layers and the
// two flux-plane settings the page offers.
import { useState } from "react";
import { analysesStore, saveDialogMemory } from "../../state/analyses";
import {
  initialPlume,
  layersOf,
  layerWithCount,
  plumeIsSniffer,
  plumeMemory,
  plumeRunEnabled,
  runPlume,
  SNIFFER_TEXT,
  type PlumeState,
} from "../../state/analysis-dialogs";
import { layerStore } from "../../state/layers";
import { useStore } from "../../store";
import { Modal } from "../Modal";
import { DialogError, LayerPicker, NumberInput, RunFooter, useDialogRun } from "./fields";

export function PlumeDialog({ onClose }: { onClose: () => void }) {
  const layers = useStore(layerStore, (s) => s.layers);
  const [state, setState] = useState<PlumeState>(() =>
    initialPlume(analysesStore.get().dialogMemory.plume, layers),
  );
  const { busy, error, start } = useDialogRun(() => runPlume(state), onClose);

  const cancel = () => {
    if (busy) return;
    void saveDialogMemory("plume", plumeMemory(state));
    onClose();
  };
  const pick = (key: "sourceLayerId" | "windLayerId" | "plumeLayerId") => (id: number | null) =>
    setState((s) => ({ ...s, [key]: id }));

  return (
    <Modal
      title="Estimate plume flow rate"
      onDismiss={cancel}
      footer={
        <RunFooter
          busy={busy}
          canRun={plumeRunEnabled(state, layers, busy)}
          onCancel={cancel}
          onRun={start}
        />
      }
    >
      <div className="dialog-form">
        <LayerPicker
          label="SENSOR layer"
          layers={layersOf(layers, "sensor")}
          value={state.sourceLayerId}
          none="Pick a sensor layer…"
          describe={(l) => layerWithCount(l)}
          onChange={pick("sourceLayerId")}
        />
        <LayerPicker
          label="WIND layer"
          layers={layersOf(layers, "wind")}
          value={state.windLayerId}
          none="Pick a wind layer…"
          describe={(l) => layerWithCount(l, "samples")}
          onChange={pick("windLayerId")}
        />
        <LayerPicker
          label="PLUMES layer"
          layers={layersOf(layers, "plumes")}
          value={state.plumeLayerId}
          none="Pick a plume layer…"
          describe={(l) => l.name}
          onChange={pick("plumeLayerId")}
        />
        <NumberInput
          label="Number of planes"
          value={state.nPlanes}
          min={1}
          max={50}
          step={1}
          onChange={(nPlanes) => setState((s) => ({ ...s, nPlanes }))}
        />
        <NumberInput
          label="Search distance cap (m)"
          value={state.bufferM}
          min={1}
          max={100}
          step={1}
          onChange={(bufferM) => setState((s) => ({ ...s, bufferM }))}
        />
        {plumeIsSniffer(state, layers) && <p className="form-error">{SNIFFER_TEXT}</p>}
        <DialogError message={error} />
      </div>
    </Modal>
  );
}
