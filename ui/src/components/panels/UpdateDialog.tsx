// The update offer: what is new since this version, the download into the
// Downloads folder, and where it went. The notes come from the release host
// and are built into elements from text, never inserted as HTML.
import { parseNotes, type Run } from "../../state/markdown";
import {
  closeUpdateDialog,
  downloadUpdate,
  folderOf,
  revealDownloadedUpdate,
  updateStore,
} from "../../state/update";
import { useStore } from "../../store";
import { Modal } from "../Modal";

function Runs({ runs }: { runs: Run[] }) {
  return (
    <>
      {runs.map((r, i) => (r.bold ? <strong key={i}>{r.text}</strong> : <span key={i}>{r.text}</span>))}
    </>
  );
}

export function ReleaseNotes({ notes }: { notes: string }) {
  return (
    <div className="notes release-notes" aria-label="release-notes">
      {parseNotes(notes).map((b, i) => {
        switch (b.type) {
          case "h3":
            return <h3 key={i}>{b.text}</h3>;
          case "h4":
            return <h4 key={i}>{b.text}</h4>;
          case "p":
            return (
              <p key={i}>
                <Runs runs={b.runs} />
              </p>
            );
          case "ul":
            return (
              <ul key={i}>
                {b.items.map((item, j) => (
                  <li key={j}>
                    <Runs runs={item} />
                  </li>
                ))}
              </ul>
            );
        }
      })}
    </div>
  );
}

export function UpdateDialog() {
  const d = useStore(updateStore, (s) => s.updateDialog);
  if (!d) return null;
  const { info, downloadedPath } = d;
  if (downloadedPath !== null) {
    return (
      <Modal
        title="Update available"
        ariaLabel="update-dialog"
        onDismiss={closeUpdateDialog}
        footer={
          <>
            <button onClick={() => void revealDownloadedUpdate()}>Open File Location</button>
            <button className="primary" onClick={closeUpdateDialog}>
              Close
            </button>
          </>
        }
      >
        <p>{`The new version is downloaded here: ${folderOf(downloadedPath)}`}</p>
        <p>You can safely close the current version and start the new one. Enjoy!</p>
      </Modal>
    );
  }
  return (
    <Modal
      title="Update available"
      ariaLabel="update-dialog"
      wide
      onDismiss={closeUpdateDialog}
      footer={
        <>
          <button onClick={closeUpdateDialog}>Skip</button>
          <button className="primary" onClick={() => void downloadUpdate()}>
            Download Now
          </button>
        </>
      }
    >
      <p>{`Dear Friend! A new version (${info.version}) is available. Here is what's new:`}</p>
      {info.notes && <ReleaseNotes notes={info.notes} />}
    </Modal>
  );
}
