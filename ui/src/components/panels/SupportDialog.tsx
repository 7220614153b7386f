// "Ask support": the user's request and contact details; sending happens
// after the dialog closed (see state/support).
import { closeSupportDialog, editSupportForm, sendSupportRequest, supportStore } from "../../state/support";
import { useStore } from "../../store";
import { Modal } from "../Modal";

export function SupportDialog() {
  const form = useStore(supportStore, (s) => s.form);
  if (!form) return null;
  return (
    <Modal
      title="Ask support"
      ariaLabel="support-report-dialog"
      wide
      onDismiss={closeSupportDialog}
      onBackdrop={() => {}}
      footer={
        <>
          <button onClick={closeSupportDialog}>Cancel</button>
          <button className="primary" aria-label="support-create" onClick={() => void sendSupportRequest()}>
            Send request…
          </button>
        </>
      }
    >
      <p>
        This sends your request to our support team with a diagnostics package attached. Describe the
        problem below — what you were doing and what went wrong. If support can't be reached, you'll be
        able to save the package as a ZIP to email instead.
      </p>
      <div className="support-row">
        <label className="field">
          <span>Your name</span>
          <input
            aria-label="support-name"
            placeholder="Name"
            value={form.name}
            onChange={(e) => editSupportForm({ name: e.target.value })}
          />
        </label>
        <label className="field">
          <span>Your email</span>
          <input
            type="email"
            aria-label="support-email"
            placeholder="name@example.com"
            value={form.email}
            onChange={(e) => editSupportForm({ email: e.target.value })}
          />
        </label>
      </div>
      <label className="field">
        <span>Subject</span>
        <input
          aria-label="support-subject"
          placeholder="Short summary of the problem"
          value={form.subject}
          onChange={(e) => editSupportForm({ subject: e.target.value })}
        />
      </label>
      <label className="field">
        <span>Your message</span>
        <textarea
          rows={6}
          aria-label="support-request-text"
          placeholder="Describe the problem, the steps to reproduce it, and what you expected to happen."
          value={form.message}
          onChange={(e) => editSupportForm({ message: e.target.value })}
        />
      </label>
      <p className="muted">
        Application logs, recent activity, system information, and your visible layers are attached
        automatically.
      </p>
      <label className="radio">
        <input
          type="checkbox"
          aria-label="support-include-screenshot"
          checked={form.includeScreenshot}
          onChange={(e) => editSupportForm({ includeScreenshot: e.target.checked })}
        />
        Include a screenshot of the app window (on macOS this may ask for Screen Recording permission)
      </label>
      <label className="radio">
        <input
          type="checkbox"
          aria-label="support-include-database"
          checked={form.includeDatabase}
          onChange={(e) => editSupportForm({ includeDatabase: e.target.checked })}
        />
        Also include the project database (larger file, lets support reproduce with your data)
      </label>
    </Modal>
  );
}
