// The application root: for now the start card with the icon, the name and
// the version the shell reports.
import { useEffect, useState } from "react";
import { invoke, LogLevel, logToBackend } from "./ipc";

export function App() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke<string>("plugin:app|version")
      .then((v) => {
        if (live) setVersion(v);
        return logToBackend(LogLevel.Info, `page mounted (v${v})`);
      })
      .catch(() => {
        // The version line stays empty when the shell does not answer.
      });
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="start">
      <div className="card">
        <img src="/app-icon.png" alt="" width={96} height={96} />
        <h1>Quorvane</h1>
        {version !== null && <p className="version">v{version}</p>}
      </div>
    </main>
  );
}
