// The page's root: the terms gate around the onboarding gate around the
// application root, which shows the landing screen or the workspace and,
// on both, the shared dialogs, the progress dialog and the error toast.
import { useEffect } from "react";
import { shell } from "./commands";
import { SharedDialogs as Dialogs } from "./components/Dialogs";
import { ErrorToast } from "./components/ErrorToast";
import { OnboardingGate, TermsGate } from "./components/Gates";
import { Landing } from "./components/Landing";
import { ProgressDialog } from "./components/ProgressDialog";
import { Panels } from "./components/panels/Panels";
import { Workspace } from "./components/Workspace";
import { listen, LogLevel, logToBackend } from "./ipc";
import { tracker, type ProgressEvent } from "./state/jobs";
import { recheckProjectOnFocus } from "./state/project-guard";
import { projectStore } from "./state/project-scope";
import { loadState } from "./state/projects";
import { checkForUpdate, updateStore } from "./state/update";
import { useStore } from "./store";

function AppRoot() {
  const project = useStore(projectStore, (s) => s.project);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    listen("qv://progress", (p) => tracker.applyProgressEvent(p as ProgressEvent))
      .then((unlisten) => {
        if (live) stop = unlisten;
        else unlisten();
      })
      .catch(() => {
        // without events the dialog still shows the page's own entries
      });
    void loadState();
    void checkForUpdate();
    // An agent may have switched the project while the window was away.
    window.addEventListener("focus", recheckProjectOnFocus);
    shell.appVersion().then(
      (v) => {
        updateStore.set({ version: v });
        logToBackend(LogLevel.Info, `page mounted (v${v})`);
      },
      () => {
        // the version line stays empty when the shell does not answer
      },
    );
    return () => {
      live = false;
      stop?.();
      window.removeEventListener("focus", recheckProjectOnFocus);
    };
  }, []);

  return (
    <>
      {project === null ? <Landing /> : <Workspace />}
      <Panels />
      <Dialogs />
      <ProgressDialog />
      <ErrorToast />
    </>
  );
}

export function Root() {
  return (
    <TermsGate>
      {(open) => (
        <>
          <OnboardingGate enabled={open} />
          <AppRoot />
        </>
      )}
    </TermsGate>
  );
}
