// The analyses: what each analysis dialog last used, kept per project in
// the backend so a dialog opens with the values of its last run.
import { cmd } from "../commands";
import { Store } from "../store";
import { showError } from "./errors";
import { projectScoped, projectStore } from "./project-scope";

export interface DialogMemory {
  leak: unknown;
  wind: unknown;
  lateral: unknown;
  trackSegmentation: unknown;
  plume: unknown;
}

const emptyMemory = (): DialogMemory => ({
  leak: null,
  wind: null,
  lateral: null,
  trackSegmentation: null,
  plume: null,
});

export const analysesStore = projectScoped(
  new Store<{ dialogMemory: DialogMemory }>({ dialogMemory: emptyMemory() }),
  () => ({ dialogMemory: emptyMemory() }),
);

// Reads the open project's dialog memory; keys it does not know are
// dropped, and on any failure the dialogs start from their defaults.
export async function restoreDialogMemory(): Promise<void> {
  try {
    const text = await cmd.uiDialogMemoryGet();
    if (!text) return;
    const stored = JSON.parse(text) as Partial<DialogMemory>;
    const memory = { ...analysesStore.get().dialogMemory };
    for (const key of Object.keys(memory) as (keyof DialogMemory)[]) {
      if (stored && key in stored) memory[key] = stored[key];
    }
    analysesStore.set({ dialogMemory: memory });
  } catch {
    // dialogs simply start from their defaults
  }
}

// Called by the analysis dialogs when one closes or its analysis succeeds.
export async function saveDialogMemory(key: keyof DialogMemory, value: unknown): Promise<void> {
  const memory = { ...analysesStore.get().dialogMemory, [key]: value };
  analysesStore.set({ dialogMemory: memory });
  if (projectStore.get().project === null) return;
  try {
    await cmd.uiDialogMemorySet(JSON.stringify(memory));
  } catch (e) {
    showError(e);
  }
}
