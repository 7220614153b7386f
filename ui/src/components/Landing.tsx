// The screen without an open project: the card with the icon, the name, the
// version, the two project buttons and the first five recent projects.
import { landingRecent, projectName } from "../logic";
import { projectStore } from "../state/project-scope";
import { newProjectFlow, openProjectFlow, openRecent } from "../state/projects";
import { updateStore } from "../state/update";
import { useStore } from "../store";

export function Landing() {
  const version = useStore(updateStore, (s) => s.version);
  const recent = useStore(projectStore, (s) => s.recent);
  const shown = landingRecent(recent);
  return (
    <main className="landing">
      <div className="corner-art tl" aria-hidden="true" />
      <div className="corner-art tr" aria-hidden="true" />
      <div className="corner-art bl" aria-hidden="true" />
      <div className="corner-art br" aria-hidden="true" />
      <div className="card">
        <img src="/app-icon.png" alt="" width={88} height={88} />
        <h1>Quorvane</h1>
        <p className="version">{version !== null ? `v${version}` : "\u00a0"}</p>
        <div className="landing-actions">
          <button className="primary" onClick={() => void newProjectFlow()}>
            New Project…
          </button>
          <button onClick={() => void openProjectFlow()}>Open Project…</button>
        </div>
        {shown.length > 0 && (
          <section className="recent">
            <h2>Recent</h2>
            <ul>
              {shown.map((r) => (
                <li key={r.path}>
                  <button className="recent-item" data-tip={r.path} onClick={() => void openRecent(r.path)}>
                    <span className="recent-name">{projectName(r.path)}</span>
                    <span className="recent-path">{r.path}</span>
                  </button>
                </li>
              ))}
            </ul>
          </section>
        )}
      </div>
    </main>
  );
}
