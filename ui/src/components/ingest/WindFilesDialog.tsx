// "Add wind files": how the picked wind logs are ingested — clipped to a
// sensor layer's flight window, moved to its centre, averaged to one
// record.
import { useState } from "react";
import { baseName, formatCount } from "../../state/jobs";
import {
  closeWindDialog,
  initialWindChoices,
  runWindIngest,
  sensorLayers,
  windRunEnabled,
  type WindChoices,
  type WindDialogRequest,
} from "../../state/ingest-dialogs";
import { layerStore } from "../../state/layers";
import { useStore } from "../../store";
import { DialogError, RunFooter, useDialogRun } from "../analysis/fields";
import { Modal } from "../Modal";

export function WindFilesDialog({ req }: { req: WindDialogRequest }) {
  const layers = useStore(layerStore, (s) => s.layers);
  const sensors = sensorLayers(layers);
  const [choices, setChoices] = useState<WindChoices>(() => initialWindChoices(layers));
  const { busy, error, start } = useDialogRun(() => runWindIngest(req, choices), closeWindDialog);
  const set = (patch: Partial<WindChoices>) => setChoices((c) => ({ ...c, ...patch }));

  const cancel = () => {
    if (!busy) closeWindDialog();
  };
  const count = req.paths.length;

  return (
    <Modal
      title="Add wind files"
      onDismiss={cancel}
      footer={
        <RunFooter busy={busy} canRun={windRunEnabled(choices, busy)} onCancel={cancel} onRun={start} />
      }
    >
      <div className="dialog-form">
        <p>
          {count === 1 ? "1 file picked. " : `${count} files picked. `}
          Use the options below to trim rows to a specific flight's time window or collapse them all
          to one averaged wind vector before ingest.
        </p>
        <ul className="picked-files">
          {req.paths.map((p) => (
            <li key={p} data-tip={p}>
              {baseName(p)}
            </li>
          ))}
        </ul>
        <label className="radio">
          <input
            type="checkbox"
            checked={choices.clip}
            disabled={sensors.length === 0}
            onChange={(e) => set({ clip: e.target.checked })}
          />
          Clip to flight time window
        </label>
        <label className="radio">
          <input
            type="checkbox"
            checked={choices.moveTo}
            disabled={sensors.length === 0}
            onChange={(e) => set({ moveTo: e.target.checked })}
          />
          Move arrows to flight area center
        </label>
        {choices.moveTo && (
          <p className="muted">
            Every emitted row's coordinates are replaced with the sensor layer's bbox centroid. Use
            when the weather station logs a position far from where the drone flew.
          </p>
        )}
        {sensors.length === 0 ? (
          <p className="muted">
            No sensor layers in this project — add one to clip wind data to a flight window or
            relocate arrows to its area.
          </p>
        ) : (
          (choices.clip || choices.moveTo) && (
            <label className="field">
              <span>Sensor layer</span>
              <select
                aria-label="Sensor layer"
                value={choices.sensorLayerId ?? ""}
                onChange={(e) =>
                  set({ sensorLayerId: e.target.value === "" ? null : Number(e.target.value) })
                }
              >
                <option value="">Pick a sensor layer…</option>
                {sensors.map((l) => (
                  <option key={l.id} value={l.id}>
                    {`${l.name} (${formatCount(l.rowCount)} rows)`}
                  </option>
                ))}
              </select>
            </label>
          )
        )}
        <label className="radio">
          <input
            type="checkbox"
            checked={choices.average}
            onChange={(e) => set({ average: e.target.checked })}
          />
          Average to a single record across all picked files
        </label>
        {choices.average && (
          <p className="muted">
            Every parsed row contributes to one vector mean (u/v components) of speed and direction.
            Position is the centroid; timestamp is the midpoint.
          </p>
        )}
        <DialogError message={error} />
      </div>
    </Modal>
  );
}
