// The page's current error, shown by the error toast: a newer one replaces
// the older.
import { reportFailure, type PageError } from "../ipc";
import { Store } from "../store";

export const errorStore = new Store<{ error: PageError | null }>({ error: null });

// Shows a failure and reports it; a cancellation is neither shown nor
// reported.
export function showError(failure: unknown): void {
  const err = reportFailure(failure);
  if (err.kind !== "Cancelled") errorStore.set({ error: err });
}

// Shows a notice of the page's own (a warning, an offer that came to
// nothing) without reporting it.
export function showNotice(notice: PageError): void {
  errorStore.set({ error: notice });
}

export function dismissError(): void {
  errorStore.set({ error: null });
}
