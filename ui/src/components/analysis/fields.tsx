// Pieces the analysis and ingest dialogs share: a layer list with a first
// entry for "no choice", a numeric field, the advanced-fields toggle and
// the busy bar.
import { useEffect, useRef, useState } from "react";
import type { LayerDto } from "../../commands";
import { layersOf, layerWithCount } from "../../state/analysis-dialogs";

export function LayerPicker(props: {
  label: string;
  layers: readonly LayerDto[];
  value: number | null;
  onChange: (id: number | null) => void;
  // The first entry, which stands for no layer.
  none: string;
  describe: (l: LayerDto) => string;
  disabled?: boolean;
}) {
  return (
    <label className="field">
      <span>{props.label}</span>
      <select
        aria-label={props.label}
        value={props.value ?? ""}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.value === "" ? null : Number(e.target.value))}
      >
        <option value="">{props.none}</option>
        {props.layers.map((l) => (
          <option key={l.id} value={l.id}>
            {props.describe(l)}
          </option>
        ))}
      </select>
    </label>
  );
}

export function NumberInput(props: {
  label: string;
  value: string;
  placeholder?: string;
  onChange: (text: string) => void;
  min?: number;
  max?: number;
  step?: number | "any";
  disabled?: boolean;
}) {
  return (
    <label className="field">
      <span>{props.label}</span>
      <input
        type="number"
        aria-label={props.label}
        value={props.value}
        placeholder={props.placeholder}
        min={props.min}
        max={props.max}
        step={props.step ?? "any"}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.value)}
      />
    </label>
  );
}

export function TextInput(props: {
  label: string;
  value: string;
  placeholder?: string;
  onChange: (text: string) => void;
  disabled?: boolean;
}) {
  return (
    <label className="field">
      <span>{props.label}</span>
      <input
        aria-label={props.label}
        value={props.value}
        placeholder={props.placeholder}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.value)}
      />
    </label>
  );
}

export function AdvancedToggle(props: { open: boolean; onToggle: () => void }) {
  return (
    <button type="button" className="link-button" aria-expanded={props.open} onClick={props.onToggle}>
      {props.open ? "▾ Advanced" : "▸ Advanced"}
    </button>
  );
}

// A bar as wide as `percent`, or an endless one without it.
export function BusyBar({ percent }: { percent: number | null }) {
  return (
    <div className={`bar${percent === null ? " indeterminate" : ""}`}>
      <div className="bar-fill" style={percent === null ? undefined : { width: `${percent}%` }} />
    </div>
  );
}

// A run's failure, below the fields. The body scrolls when the window is
// small or "Advanced" is open, so the message is brought into view: a run
// whose answer is out of sight looks like one that did nothing.
export function DialogError({ message }: { message: string | null }) {
  const line = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (message) line.current?.scrollIntoView?.({ block: "nearest" });
  }, [message]);
  if (!message) return null;
  return (
    <p ref={line} className="form-error" role="alert">
      {message}
    </p>
  );
}

// "Cancel" and the run button ("Running…" while busy) of a dialog.
export function RunFooter(props: {
  busy: boolean;
  canRun: boolean;
  onCancel: () => void;
  onRun: () => void;
  cancelLabel?: string;
  runLabel?: string;
}) {
  const run = props.runLabel ?? "Run";
  return (
    <>
      <button onClick={props.onCancel} disabled={props.busy}>
        {props.cancelLabel ?? "Cancel"}
      </button>
      <button className="primary" disabled={props.busy || !props.canRun} onClick={props.onRun}>
        {props.busy && run === "Run" ? "Running…" : run}
      </button>
    </>
  );
}

// A dialog's run: busy while `run` is under way, its message kept on
// failure; `onSuccess` after a run that answered null.
export function useDialogRun(run: () => Promise<string | null>, onSuccess: () => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const start = async () => {
    setBusy(true);
    setError(null);
    const failed = await run();
    setBusy(false);
    if (failed === null) onSuccess();
    else setError(failed);
  };
  return { busy, error, setError, start };
}

// "Source SENSOR layer": the sensor layers by name and row count.
export function SourcePicker(props: {
  layers: readonly LayerDto[];
  value: number | null;
  onChange: (id: number | null) => void;
  disabled?: boolean;
}) {
  return (
    <LayerPicker
      label="Source SENSOR layer"
      layers={layersOf(props.layers, "sensor")}
      value={props.value}
      none="Pick a sensor layer…"
      describe={(l) => layerWithCount(l)}
      disabled={props.disabled}
      onChange={props.onChange}
    />
  );
}
