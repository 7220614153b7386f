// Projects: loading the state at start, opening, creating and closing a
// project with its progress entry, and the recent list.
import { cmd, shell } from "../commands";
import { normaliseFailure, reportFailure } from "../ipc";
import { isPointKind } from "../logic";
import { recordActivity } from "./activity";
import { restoreDialogMemory } from "./analyses";
import { dialogs } from "./dialogs";
import { showError } from "./errors";
import { createLayerFlow } from "./ingest";
import { tracker } from "./jobs";
import { layerStore, loadLayers, refreshLayers } from "./layers";
import { applyPrefs } from "./map";
import { ownProjectChange } from "./project-guard";
import { enterProject, leaveProject, projectStore } from "./project-scope";
import { offerUpdateForTooNewProject } from "./update";

// At start: the preferences, the project the backend has open (an agent
// may have opened one), the recent list, and the open project's layers and
// dialog memory.
export async function loadState(): Promise<void> {
  try {
    applyPrefs(await cmd.uiPrefsGet());
  } catch {
    console.warn("ui prefs load failed");
  }
  try {
    const active = await cmd.projectActive();
    if (active !== null) enterProject(active);
    projectStore.set({ recent: await cmd.projectRecent() });
    if (active !== null) {
      await loadLayers();
      await restoreDialogMemory();
    }
  } catch (e) {
    showError(e);
  }
}

type OpenMode = "open" | "new" | "fresh";

// Opens, creates or replaces a project with its progress entry; true when
// the project is open afterwards.
export async function openProjectAt(path: string, mode: OpenMode): Promise<boolean> {
  await leaveProject();
  return ownProjectChange(() => openProjectAtNow(path, mode));
}

async function openProjectAtNow(path: string, mode: OpenMode): Promise<boolean> {
  const id = tracker.startProjectOpen(mode === "open" ? "Opening project…" : "Creating project…");
  try {
    const info =
      mode === "open"
        ? await cmd.projectOpen(path)
        : mode === "new"
          ? await cmd.projectNew(path)
          : await cmd.projectNewFresh(path);
    if (mode === "open") recordActivity("project.open", { dir: info.dir });
    enterProject(info.dir);
  } catch (e) {
    const err = normaliseFailure(e);
    if (err.kind === "ProjectTooNew" && mode !== "fresh") {
      recordActivity("project.open.tooNew", { dir: path });
      tracker.removeProjectOpen(id);
      reportFailure(e);
      await offerUpdateForTooNewProject();
    } else {
      reportFailure(e);
      tracker.finishProjectOpen(id, false, err.message);
    }
    return false;
  }
  const stillOpening = () => tracker.state.activeProjectOpenId === id;
  if (stillOpening()) tracker.setProjectOpenLabel(id, "Loading layer info…");
  try {
    projectStore.set({ recent: await cmd.projectRecent() });
  } catch (e) {
    showError(e);
  }
  await refreshLayers();
  if (stillOpening()) {
    tracker.setProjectOpenLabel(id, "Preparing map tiles…");
    tracker.raiseProjectOpen(id, 10);
    tracker.raiseProjectOpen(id, 20);
    const prewarms = layerStore.get().layers.some((l) => isPointKind(l.kind) && l.rowCount > 0);
    if (!prewarms) tracker.finishProjectOpen(id, true, null);
  }
  await restoreDialogMemory();
  return true;
}

export async function newProjectFlow(): Promise<void> {
  try {
    const go = await dialogs.confirm({
      title: "Create a new project",
      message:
        "Each project lives in a folder of its own. Choose an empty folder, or create a new one, for the project.",
      confirmLabel: "Choose Folder…",
    });
    if (!go) return;
    const path = await shell.pickFolder();
    if (!path) return;
    let created: boolean;
    if (await cmd.projectDbExists(path)) {
      const choice = await dialogs.projectExists(path);
      if (choice === "open") {
        await openProjectAt(path, "open");
        return;
      }
      if (choice !== "replace") return;
      created = await openProjectAt(path, "fresh");
    } else {
      created = await openProjectAt(path, "new");
    }
    if (!created) return;
    const addData = await dialogs.confirm({
      title: "Project created",
      message:
        "Your project is ready. Would you like to add sensor data now? You can also do this later from the Layers panel.",
      confirmLabel: "Add Sensor Data…",
    });
    if (addData) await createLayerFlow("sensor");
  } catch (e) {
    showError(e);
  }
}

export async function openProjectFlow(): Promise<void> {
  try {
    const path = await shell.pickFolder();
    if (path) await openProjectAt(path, "open");
  } catch (e) {
    showError(e);
  }
}

export async function openRecent(path: string): Promise<void> {
  await openProjectAt(path, "open");
}

export async function closeProject(): Promise<void> {
  recordActivity("project.close");
  await leaveProject();
  await ownProjectChange(async () => {
    try {
      await cmd.projectClose();
      enterProject(null);
    } catch (e) {
      showError(e);
    }
  });
}
