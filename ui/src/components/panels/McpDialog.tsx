// "MCP server": turns the agent tool server on and off, moves its port,
// shows and renews its bearer token, and offers a client configuration.
import {
  applyMcpPort,
  clientSnippet,
  closeMcpDialog,
  copyForMcp,
  mcpStore,
  regenerateMcpToken,
  stateText,
  toggleMcpEnabled,
} from "../../state/mcp";
import { useStore } from "../../store";
import { Modal } from "../Modal";

export function McpDialog() {
  const d = useStore(mcpStore, (s) => s);
  if (!d.open) return null;
  const s = d.status;
  const portUnchanged = s !== null && d.portText === String(s.port);
  return (
    <Modal
      title="MCP server"
      ariaLabel="mcp-settings-dialog"
      wide
      onDismiss={closeMcpDialog}
      onBackdrop={() => {}}
      footer={
        <button disabled={d.busy} onClick={closeMcpDialog}>
          Close
        </button>
      }
    >
      <p className="muted">
        Lets an external AI client (Claude Desktop, Claude Code, …) inspect the running project: list
        layers, sample rows, propose and apply filter expressions. Localhost-only. Authenticated with a
        bearer token shown below.
      </p>
      {d.error && (
        <p className="error-line" role="alert">
          {d.error}
        </p>
      )}
      <div className="setting-row">
        <span className="setting-name">Enabled</span>
        <label className="mcp-enabled">
          <input
            type="checkbox"
            aria-label="mcp-enabled-toggle"
            checked={s?.enabled ?? false}
            disabled={d.busy || s === null}
            onChange={() => void toggleMcpEnabled()}
          />
          <span className="mcp-state" aria-label="mcp-state">{s ? stateText(s) : ""}</span>
        </label>
      </div>
      {/* Why the last start failed: said only while the server is to run;
          disabled, that old failure no longer applies. */}
      {s?.lastError && s.enabled && (
        <p className="error-line" role="alert">
          {s.lastError}
        </p>
      )}
      <div className="setting-row">
        <span className="setting-name">Port</span>
        <span className="mcp-controls">
          <input
            type="number"
            min={1}
            max={65535}
            aria-label="mcp-port-input"
            value={d.portText}
            onChange={(e) => mcpStore.set({ portText: e.target.value })}
          />
          <button
            aria-label="mcp-port-apply"
            disabled={d.busy || s === null || portUnchanged}
            onClick={() => void applyMcpPort()}
          >
            Apply
          </button>
        </span>
      </div>
      <div className="setting-row">
        <span className="setting-name">Bearer token</span>
        <span className="mcp-controls">
          <input
            readOnly
            type={d.tokenShown ? "text" : "password"}
            aria-label="mcp-token-input"
            value={s?.token ?? ""}
          />
          <button aria-label="mcp-token-reveal" onClick={() => mcpStore.set({ tokenShown: !d.tokenShown })}>
            {d.tokenShown ? "Hide" : "Show"}
          </button>
          <button aria-label="mcp-token-copy" disabled={s === null} onClick={() => void copyForMcp("token")}>
            {d.copied === "token" ? "Copied" : "Copy"}
          </button>
          <button
            aria-label="mcp-token-regenerate"
            disabled={d.busy || s === null}
            onClick={() => void regenerateMcpToken()}
          >
            Regenerate
          </button>
        </span>
      </div>
      <div className="setting-row column">
        <span className="setting-name">Client configuration</span>
        {s && (
          <pre className="notes mcp-snippet" aria-label="mcp-config-snippet">
            {clientSnippet(s, !d.tokenShown)}
          </pre>
        )}
        <button
          aria-label="mcp-config-copy"
          disabled={s === null}
          onClick={() => void copyForMcp("snippet")}
        >
          {d.copied === "snippet" ? "Copied" : "Copy snippet"}
        </button>
      </div>
    </Modal>
  );
}
