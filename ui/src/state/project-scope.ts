// Which project is open, the recent projects, and the stores that belong to
// the open project: opening, creating or closing a project starts each of
// them afresh before the new project is announced, so no screen shows one
// project's layers under another's name.
import type { RecentItem } from "../commands";
import { Store } from "../store";

export interface ProjectState {
  // The open project's folder; null on the landing screen.
  project: string | null;
  // Most recently opened first, as the backend keeps them.
  recent: RecentItem[];
}

export const projectStore = new Store<ProjectState>({ project: null, recent: [] });

const resets: (() => void)[] = [];

// Registers `store` as belonging to the open project; `fresh` gives the
// part of its state that a project change starts afresh.
export function projectScoped<S>(store: Store<S>, fresh: () => Partial<S>): Store<S> {
  resets.push(() => store.set(fresh()));
  return store;
}

// Makes `project` the open project (null: none), every project-scoped
// store started afresh.
export function enterProject(project: string | null): void {
  for (const reset of resets) reset();
  projectStore.set({ project });
}

const leaving: (() => Promise<void>)[] = [];

// Registers work that must reach the backend while the open project is
// still open (the shape editor's last call), run before another project is
// opened or this one closed.
export function onLeavingProject(hook: () => Promise<void>): void {
  leaving.push(hook);
}

export async function leaveProject(): Promise<void> {
  for (const hook of leaving) await hook();
}
