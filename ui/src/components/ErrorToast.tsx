// The page's current error: its kind and message side by side, and "×".
import { dismissError, errorStore } from "../state/errors";
import { useStore } from "../store";

export function ErrorToast() {
  const error = useStore(errorStore, (s) => s.error);
  if (!error) return null;
  return (
    <div className="toast" role="alert">
      <span className="toast-kind">{error.kind}</span>
      <span className="toast-message">{error.message}</span>
      <button className="toast-close" aria-label="dismiss-error" onClick={dismissError}>
        ×
      </button>
    </div>
  );
}
