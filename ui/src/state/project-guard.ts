// An agent may switch the open project through the tool server while the
// window still shows the previous one; layer ids of the two projects
// overlap, so a rename or delete sent then would hit the new project's
// layer of the same id. Before such a command, and when the window gains
// focus, the page asks which project is open and, when it changed, reloads
// the workspace for it and tells the user, sending nothing for the old one.
import { cmd } from "../commands";
import { restoreDialogMemory } from "./analyses";
import { showError, showNotice } from "./errors";
import { loadLayers } from "./layers";
import { enterProject, projectStore } from "./project-scope";

// `refused`: a change the user asked for was held back.
export function projectChangedText(project: string | null, refused: boolean): string {
  const what =
    project === null
      ? "The project was closed outside this window (by a connected agent)."
      : `The open project was changed outside this window (by a connected agent) to ${project}. The workspace now shows that project.`;
  return refused ? `${what} Your last change was not sent.` : what;
}

let pending: Promise<boolean> | null = null;

// The page's own open, create or close in flight: the backend's project
// may differ from the shown one until it ends, and that is no agent's doing.
let ownChanges = 0;
let ownEpoch = 0;

export async function ownProjectChange<T>(change: () => Promise<T>): Promise<T> {
  ownChanges++;
  ownEpoch++;
  try {
    return await change();
  } finally {
    ownChanges--;
    ownEpoch++;
  }
}

// True when the project the page shows is still the open one. Otherwise
// (also when the backend cannot say) the caller must send nothing.
// Concurrent callers share one check.
export function confirmProjectUnchanged(refused = true): Promise<boolean> {
  pending ??= check(refused).finally(() => {
    pending = null;
  });
  return pending;
}

async function check(refused: boolean): Promise<boolean> {
  const epoch = ownEpoch;
  if (!refused && ownChanges > 0) return true;
  let active: string | null;
  try {
    active = await cmd.projectActive();
  } catch (e) {
    if (!refused) return true;
    showError(e);
    return false;
  }
  if (active === projectStore.get().project) return true;
  // Focus came back around the page's own open or close (a folder picker
  // closing, say): that change is the page's, not an agent's.
  if (!refused && (ownChanges > 0 || epoch !== ownEpoch)) return true;
  enterProject(active);
  showNotice({ kind: "Project", message: projectChangedText(active, refused) });
  if (active !== null) {
    try {
      await loadLayers();
    } catch (e) {
      showError(e);
    }
    await restoreDialogMemory();
  }
  return false;
}

// The focus check: a changed project reloads; nothing else happens.
export function recheckProjectOnFocus(): void {
  void confirmProjectUnchanged(false);
}
