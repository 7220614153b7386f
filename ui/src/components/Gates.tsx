// The start-up gates: the terms of service, then the onboarding; and the
// "Startup" settings dialog that can show them again on the next start.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { cmd, shell } from "../commands";
import { showError } from "../state/errors";
import { Modal } from "./Modal";

type TermsState = "checking" | "blocked" | "open";

// The terms page carries its own styles, and its bytes are what the user
// accepts, so they are never edited; the frame shows it with the page's font
// and a plain notice added after its own style block.
const TERMS_FRAME_STYLE = `<style>
body { font-family: "Open Sans", system-ui, sans-serif; font-size: 13px; color: #1f2933; margin: 16px 20px; }
.notice, .notice em { font-weight: normal; font-style: normal; }
.notice { border-left: 3px solid #f0b429; }
</style>`;

export function termsFrameDocument(html: string): string {
  const end = html.search(/<\/head\s*>/i);
  if (end < 0) return TERMS_FRAME_STYLE + html;
  return html.slice(0, end) + TERMS_FRAME_STYLE + html.slice(end);
}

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
            <iframe className="terms" title="Terms of Service" sandbox="" srcDoc={html === null ? "" : termsFrameDocument(html)} />
          )}
        </Modal>
      )}
    </>
  );
}

const STEPS = 2;

// With their pixel sizes, so the boxes are laid out before the pictures load.
const SENSORS = [
  { src: "/onboarding/Falcon_Plus.webp", caption: "Pergam Falcon Plus / Plus LR TDLAS", w: 514, h: 833 },
  { src: "/onboarding/Falcon_G2.webp", caption: "Pergam Falcon G1/G2 TDLAS", w: 1005, h: 1000 },
  { src: "/onboarding/SensorX_Sniffer.webp", caption: "SensorX FluX Aero Sniffer", w: 1537, h: 1023 },
];

// Longest wait for the pictures before the step that shows them opens anyway.
const PICTURE_WAIT_MS = 1500;

// Loads and decodes the sensor pictures; settles when all are ready (or
// failed: a missing picture must not hold the onboarding up). The images
// are kept so the browser keeps them decoded.
export function preloadPictures(srcs: string[]): { images: HTMLImageElement[]; ready: Promise<void> } {
  const images = srcs.map((src) => {
    const img = new Image();
    img.decoding = "async";
    img.src = src;
    return img;
  });
  const decoded = (img: HTMLImageElement) =>
    typeof img.decode === "function" ? img.decode().catch(() => undefined) : Promise.resolve();
  const ready = Promise.all(images.map(decoded)).then(() => undefined);
  return { images, ready };
}

export function OnboardingGate({ enabled }: { enabled: boolean }) {
  const [show, setShow] = useState(false);
  const [asked, setAsked] = useState(false);
  const [step, setStep] = useState(1);
  const primary = useRef<HTMLButtonElement>(null);
  const pictures = useRef<ReturnType<typeof preloadPictures> | null>(null);

  useEffect(() => {
    if (!enabled || asked) return;
    setAsked(true);
    cmd
      .onboardingStatus()
      .then((s) => setShow(!s.seen))
      .catch(() => setShow(false));
  }, [enabled, asked]);

  // The pictures of the last step load while the first one is read.
  useEffect(() => {
    if (show && !pictures.current) pictures.current = preloadPictures(SENSORS.map((p) => p.src));
  }, [show]);

  // The step's buttons change under the keyboard: keep the focus on the
  // primary one, so Enter goes on from "Next" to "Get started".
  useEffect(() => {
    if (show) primary.current?.focus();
  }, [show, step]);

  if (!show) return null;
  const finish = () => {
    cmd.onboardingMarkSeen().catch(() => {});
    setShow(false);
  };
  const next = async () => {
    if (step + 1 === STEPS && pictures.current) {
      await Promise.race([
        pictures.current.ready,
        new Promise((r) => setTimeout(r, PICTURE_WAIT_MS)),
      ]);
    }
    setStep((s) => Math.min(STEPS, s + 1));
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
          <button
            ref={primary}
            className="primary"
            onClick={step < STEPS ? () => void next() : finish}
          >
            {step < STEPS ? "Next" : "Get started"}
          </button>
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
                <div className="picture-box">
                  <img src={s.src} alt={s.caption} width={s.w} height={s.h} decoding="sync" />
                </div>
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
