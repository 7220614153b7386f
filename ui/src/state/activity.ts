// The user's recent actions for support reports: sent without waiting, and
// a failure costs nothing but the record.
import { cmd } from "../commands";

export function recordActivity(action: string, detail: unknown = null): void {
  try {
    cmd.recordActivity(action, detail ?? null).catch(() => {});
  } catch {
    // no channel: nothing to record to
  }
}
