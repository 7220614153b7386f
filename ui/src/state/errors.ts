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

// Shows the warnings a successful reply carries (a template that was not
// saved, parts of a file passed over): the run went through, but not all
// as asked, and the user must hear of it.
export function showReplyWarnings(reply: unknown, kind = "Warning"): void {
  const warnings = reply !== null && typeof reply === "object" ? (reply as { warnings?: unknown }).warnings : null;
  if (!Array.isArray(warnings)) return;
  const texts = warnings.filter((w): w is string => typeof w === "string" && w !== "");
  if (texts.length) showNotice({ kind, message: texts.join("; ") });
}

export function dismissError(): void {
  errorStore.set({ error: null });
}
