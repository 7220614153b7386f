// This build's version and the update on offer: the check at start, and the
// check a project too new for this version offers.
import { cmd, type UpdateInfo } from "../commands";
import { normaliseFailure } from "../ipc";
import { Store } from "../store";
import { dialogs } from "./dialogs";
import { showNotice } from "./errors";

export interface UpdateState {
  // As the shell reports it; null until it answered.
  version: string | null;
  // The newer version the update dialog offers.
  offer: UpdateInfo | null;
}

export const updateStore = new Store<UpdateState>({ version: null, offer: null });

export async function checkForUpdate(): Promise<void> {
  try {
    const info = await cmd.updateCheck();
    if (info) updateStore.set({ offer: info });
  } catch (e) {
    logUpdateFailure(e);
  }
}

function logUpdateFailure(failure: unknown): void {
  const err = normaliseFailure(failure);
  console.warn(`update check failed: ${err.kind}: ${err.message}`);
}

// A project saved by a newer version stays closed; the user may look for
// that version.
export async function offerUpdateForTooNewProject(): Promise<void> {
  const ok = await dialogs.confirm({
    title: "Project needs a newer app version",
    message:
      "This project was saved by a newer version of Quorvane. Opening it here could damage its data, so it stays closed.",
    confirmLabel: "Check for Updates",
  });
  if (!ok) return;
  try {
    const info = await cmd.updateCheck();
    if (info) updateStore.set({ offer: info });
    else
      showNotice({ kind: "Update", message: "No newer version is available for download yet. Try again later." });
  } catch (e) {
    logUpdateFailure(e);
    showNotice({
      kind: "Update",
      message: "Could not check for updates. Check your internet connection and try again.",
    });
  }
}
