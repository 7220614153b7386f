// The shared dialogs: prompt, confirmation, project-exists choice and sensor
// type.
import { useState } from "react";
import { SENSOR_TYPE_LABEL } from "../logic";
import { dialogStore, type DialogRequest } from "../state/dialogs";
import { useStore } from "../store";
import { Modal } from "./Modal";

function PromptDialog({ req }: { req: Extract<DialogRequest, { type: "prompt" }> }) {
  const [value, setValue] = useState(req.defaultValue);
  return (
    <Modal
      title={req.title}
      onDismiss={() => req.resolve(null)}
      footer={
        <>
          <button onClick={() => req.resolve(null)}>Cancel</button>
          <button className="primary" type="submit" form="prompt-form">
            OK
          </button>
        </>
      }
    >
      <form
        id="prompt-form"
        onSubmit={(e) => {
          e.preventDefault();
          req.resolve(value);
        }}
      >
        <label className="field">
          <span>{req.message}</span>
          <input
            value={value}
            placeholder={req.placeholder}
            onChange={(e) => setValue(e.target.value)}
            onFocus={(e) => e.target.select()}
          />
        </label>
      </form>
    </Modal>
  );
}

function ConfirmDialog({ req }: { req: Extract<DialogRequest, { type: "confirm" }> }) {
  return (
    <Modal
      title={req.title}
      onDismiss={() => req.resolve(false)}
      onBackdrop={req.keepOnBackdrop ? () => {} : undefined}
      footer={
        <>
          {req.cancelLabel !== null && (
            <button onClick={() => req.resolve(false)}>{req.cancelLabel ?? "Cancel"}</button>
          )}
          <button className={req.destructive ? "danger" : "primary"} onClick={() => req.resolve(true)}>
            {req.confirmLabel}
          </button>
        </>
      }
    >
      <p className="pre-line">{req.message}</p>
    </Modal>
  );
}

function ProjectExistsDialog({ req }: { req: Extract<DialogRequest, { type: "projectExists" }> }) {
  return (
    <Modal
      title="A project already exists here"
      onDismiss={() => req.resolve(null)}
      footer={
        <>
          <button onClick={() => req.resolve(null)}>Cancel</button>
          <button className="danger" onClick={() => req.resolve("replace")}>
            Replace With New
          </button>
          <button className="primary" onClick={() => req.resolve("open")}>
            Open Existing
          </button>
        </>
      }
    >
      <p>
        {`The folder you chose already contains a project (${req.path}). You can open it instead, or replace it with a new, empty project. Replacing permanently deletes the existing project's data.`}
      </p>
    </Modal>
  );
}

function SensorTypeDialog({ req }: { req: Extract<DialogRequest, { type: "sensorType" }> }) {
  const [choice, setChoice] = useState<"tdlas" | "sniffer">(req.preselected);
  return (
    <Modal
      title="Sensor type"
      onDismiss={() => req.resolve(null)}
      footer={
        <>
          <button onClick={() => req.resolve(null)}>Cancel</button>
          <button className="primary" onClick={() => req.resolve(choice)}>
            OK
          </button>
        </>
      }
    >
      <p>What kind of sensor produced this data?</p>
      {req.detected && <p className="muted">Detected: {req.detected}</p>}
      <div className="radio-group" role="radiogroup">
        {(["tdlas", "sniffer"] as const).map((t) => (
          <label key={t} className="radio">
            <input
              type="radio"
              name="sensor-type"
              checked={choice === t}
              onChange={() => setChoice(t)}
            />
            {SENSOR_TYPE_LABEL[t]}
          </label>
        ))}
      </div>
    </Modal>
  );
}

export function SharedDialogs() {
  const req = useStore(dialogStore, (s) => s.queue[0]);
  return (
    <>
      {req?.type === "prompt" && <PromptDialog key={req.id} req={req} />}
      {req?.type === "confirm" && <ConfirmDialog key={req.id} req={req} />}
      {req?.type === "projectExists" && <ProjectExistsDialog req={req} />}
      {req?.type === "sensorType" && <SensorTypeDialog key={req.id} req={req} />}
    </>
  );
}
