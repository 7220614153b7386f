// The start-up gates: the terms of service, then the onboarding; and the
// "Startup" settings dialog that can show them again on the next start.
import { useEffect, useState, type ReactNode } from "react";
import { cmd, shell } from "../commands";
import { showError } from "../state/errors";
import { Modal } from "./Modal";

type TermsState = "checking" | "blocked" | "open";

// The main view renders beneath the terms modal from the start; `children`
// learns whether the gate has opened.
export function TermsGate({ children }: { children: (open: boolean) => ReactNode }) {
  const [state, setState] = useState<TermsState>("checking");
  const [html, setHtml] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [accepting, setAccepting] = useState(false);

  useEffect(() => {
    let live = true;
    cmd
      .tosStatus()
      .then((s) => live && setState(s.accepted ? "open" : "blocked"))
      .catch(() => live && setState("open"));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (state !== "blocked") return;
    let live = true;
    cmd
      .tosText()
      .then((t) => live && setHtml(t))
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, [state]);

  const accept = async () => {
    setAccepting(true);
    try {
      await cmd.tosAccept();
      setState("open");
    } catch {
      // the gate stays up
    } finally {
      setAccepting(false);
    }
  };

  return (
    <>
      {children(state === "open")}
      {state === "blocked" && (
        <Modal
          title="Terms of Service"
          wide
          footer={
            <>
              <button onClick={() => shell.exit(0).catch(() => {})}>Decline &amp; Quit</button>
              <button className="primary" disabled={accepting} onClick={accept}>
                Accept
              </button>
            </>
          }
        >
          {failed ? (
            <p className="muted">Terms of Service text could not be loaded.</p>
          ) : (
            <iframe className="terms" title="Terms of Service" sandbox="" srcDoc={html ?? ""} />
          )}
        </Modal>
      )}
    </>
  );
}

const STEPS = 2;

const SENSORS = [
  { src: "/onboarding/Falcon_Plus.webp", caption: "Pergam Falcon Plus / Plus LR TDLAS" },
  { src: "/onboarding/Falcon_G2.webp", caption: "Pergam Falcon G1/G2 TDLAS" },
  { src: "/onboarding/SensorX_Sniffer.webp", caption: "SensorX FluX Aero Sniffer" },
];

export function OnboardingGate({ enabled }: { enabled: boolean }) {
  const [show, setShow] = useState(false);
  const [asked, setAsked] = useState(false);
  const [step, setStep] = useState(1);

  useEffect(() => {
    if (!enabled || asked) return;
    setAsked(true);
    cmd
      .onboardingStatus()
      .then((s) => setShow(!s.seen))
      .catch(() => setShow(false));
  }, [enabled, asked]);

  if (!show) return null;
  const finish = () => {
    cmd.onboardingMarkSeen().catch(() => {});
    setShow(false);
  };
  return (
    <Modal
      title="Welcome to Quorvane"
      wide
      footer={
        <>
          <span className="step-counter">{`${step} of ${STEPS}`}</span>
          <span className="spacer" />
          {step > 1 && <button onClick={() => setStep(step - 1)}>Back</button>}
          {step < STEPS && (
            <button className="primary" onClick={() => setStep(step + 1)}>
              Next
            </button>
          )}
          {step === STEPS && (
            <button className="primary" onClick={finish}>
              Get started
            </button>
          )}
        </>
      }
    >
      {step === 1 ? (
        <div className="onboarding-step">
          <p>Quorvane is software for:</p>
          <ul>
            <li>quality control of methane detection surveys</li>
            <li>lateral drift correction of rigidly mounted sensors</li>
            <li>wind speed and direction estimation</li>
            <li>flux plane flow rate estimation (experimental)</li>
          </ul>
        </div>
      ) : (
        <div className="onboarding-step">
          <h3>Supported sensors</h3>
          <div className="sensor-pictures">
            {SENSORS.map((s) => (
              <figure key={s.src}>
                <img src={s.src} alt={s.caption} />
                <figcaption>{s.caption}</figcaption>
              </figure>
            ))}
          </div>
        </div>
      )}
    </Modal>
  );
}

export function StartupDialog({ onClose }: { onClose: () => void }) {
  const [tos, setTos] = useState<boolean | null>(null);
  const [onboarding, setOnboarding] = useState<boolean | null>(null);
  const [doneTos, setDoneTos] = useState(false);
  const [doneOnboarding, setDoneOnboarding] = useState(false);

  useEffect(() => {
    cmd.tosStatus().then((s) => setTos(s.accepted), () => setTos(null));
    cmd.onboardingStatus().then((s) => setOnboarding(s.seen), () => setOnboarding(null));
  }, []);

  return (
    <Modal
      title="Startup"
      onDismiss={onClose}
      footer={
        <button className="primary" onClick={onClose}>
          Close
        </button>
      }
    >
      <p className="muted">
        These flags control what the app shows on startup. Resetting one makes it appear again the
        next time you launch the app.
      </p>
      <div className="setting-row">
        <div>
          <div className="setting-name">Terms of Service</div>
          <div className="muted">
            {doneTos
              ? "Done — restart to see it again."
              : tos
                ? "Accepted."
                : "Will be shown on next startup."}
          </div>
        </div>
        <button
          disabled={!tos}
          onClick={() =>
            cmd.tosReset().then(() => {
              setTos(false);
              setDoneTos(true);
            }, showError)
          }
        >
          Show on next startup
        </button>
      </div>
      <div className="setting-row">
        <div>
          <div className="setting-name">Onboarding</div>
          <div className="muted">
            {doneOnboarding
              ? "Done — restart to see it again."
              : onboarding
                ? "Already shown."
                : "Will be shown on next startup."}
          </div>
        </div>
        <button
          disabled={!onboarding}
          onClick={() =>
            cmd.onboardingReset().then(() => {
              setOnboarding(false);
              setDoneOnboarding(true);
            }, showError)
          }
        >
          Show on next startup
        </button>
      </div>
    </Modal>
  );
}
