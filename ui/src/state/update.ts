// This build's version and the update on offer: the check at start, the
// check a project too new for this version offers, and the update dialog's
// download and reveal.
import { cmd, shell, type UpdateInfo } from "../commands";
import { normaliseFailure } from "../ipc";
import { Store } from "../store";
import { recordActivity } from "./activity";
import { dialogs } from "./dialogs";
import { showError, showNotice } from "./errors";
import { tracker } from "./jobs";

export interface UpdateDialogState {
  info: UpdateInfo;
  // The saved installer; null until the download succeeded.
  downloadedPath: string | null;
}

export interface UpdateState {
  // As the shell reports it; null until it answered.
  version: string | null;
  updateDialog: UpdateDialogState | null;
}

export const updateStore = new Store<UpdateState>({ version: null, updateDialog: null });

export function openUpdateDialog(info: UpdateInfo): void {
  recordActivity("update.available", { version: info.version });
  updateStore.set({ updateDialog: { info, downloadedPath: null } });
}

export function closeUpdateDialog(): void {
  const d = updateStore.get().updateDialog;
  if (!d) return;
  if (d.downloadedPath === null) recordActivity("update.skip", { version: d.info.version });
  updateStore.set({ updateDialog: null });
}

export async function downloadUpdate(): Promise<void> {
  const d = updateStore.get().updateDialog;
  if (!d) return;
  recordActivity("update.download", { version: d.info.version });
  try {
    const path = await tracker.runForegroundOperation("Downloading update…", () =>
      cmd.updateDownload(d.info.url),
    );
    const now = updateStore.get().updateDialog;
    if (now && now.info === d.info) updateStore.set({ updateDialog: { ...now, downloadedPath: path } });
  } catch (e) {
    showError(e);
  }
}

export async function revealDownloadedUpdate(): Promise<void> {
  const path = updateStore.get().updateDialog?.downloadedPath;
  if (!path) return;
  recordActivity("update.reveal");
  try {
    await shell.revealInFolder(path);
  } catch {
    console.warn("update: reveal in folder failed");
  }
}

// The folder part of a saved path: up to its last "/" or "\", the whole
// path when there is none or it is the first character.
export function folderOf(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i > 0 ? path.slice(0, i) : path;
}

export async function checkForUpdate(): Promise<void> {
  try {
    const info = await cmd.updateCheck();
    if (info) openUpdateDialog(info);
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
  recordActivity("project.open.tooNew.checkUpdates");
  try {
    const info = await cmd.updateCheck();
    if (info) openUpdateDialog(info);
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
