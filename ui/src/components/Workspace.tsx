// The screen with an open project: the workflow bar across the top, the
// layers panel beside the map, and the dialogs the bar opens.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { unmetNeed, WORKFLOW, type WorkflowEntry } from "../logic";
import { useFloating } from "../placement";
import { createLayerFlow } from "../state/ingest";
import { layerStore } from "../state/layers";
import { projectStore } from "../state/project-scope";
import { closeProject, newProjectFlow, openProjectFlow, openRecent } from "../state/projects";
import { qcStore } from "../state/qc";
import { useStore } from "../store";
import { AnalysisDialog } from "./analysis/AnalysisDialogs";
import { StartupDialog } from "./Gates";
import { IngestDialogs } from "./ingest/IngestDialogs";
import { LayersPanel } from "./LayersPanel";
import { ShapeToolbar } from "./ShapeToolbar";
import { installShapeEditing } from "../shapes/editing";
import { MapView } from "../map/MapView";
import { openPanel } from "./panels/Panels";

type MenuName = "project" | "settings";

const GLOW_MS = 4800;

function useQcGlow(): boolean {
  const seq = useStore(qcStore, (s) => s.qcHintSeq);
  const [glow, setGlow] = useState(false);
  useEffect(() => {
    if (seq === 0) return;
    setGlow(true);
    const t = setTimeout(() => setGlow(false), GLOW_MS);
    return () => clearTimeout(t);
  }, [seq]);
  return glow;
}

// A bar menu's trigger and its menu. The bar scrolls sideways when narrow,
// so the menu floats above it instead of being clipped by it.
function BarMenu(props: {
  entry: WorkflowEntry;
  open: boolean;
  onToggle: () => void;
  children: ReactNode;
}) {
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const floating = useFloating(props.open, trigger, menu, "start");
  return (
    <div className="menu-host">
      <button
        ref={trigger}
        className={`wf-button${props.open ? " active" : ""}`}
        // No tooltip while open: it would cover the menu it belongs to.
        data-tip={props.open ? undefined : props.entry.tooltip}
        aria-haspopup="menu"
        aria-expanded={props.open}
        onClick={props.onToggle}
      >
        {props.entry.label} <span className="chevron">▾</span>
      </button>
      {props.open && (
        <div ref={menu} style={floating} className="menu" role="menu">
          {props.children}
        </div>
      )}
    </div>
  );
}

function ProjectMenu({ close }: { close: () => void }) {
  const recent = useStore(projectStore, (s) => s.recent);
  const choose = (fn: () => unknown) => () => {
    close();
    void fn();
  };
  return (
    <>
      <button role="menuitem" onClick={choose(newProjectFlow)}>
        New Project…
      </button>
      <button role="menuitem" onClick={choose(openProjectFlow)}>
        Open Project…
      </button>
      <div className="submenu-host">
        <button role="menuitem" aria-haspopup="menu" className="submenu-trigger">
          Recent <span className="chevron">▸</span>
        </button>
        <div className="menu submenu" role="menu">
          {recent.length === 0 ? (
            <div className="menu-empty">No recent projects</div>
          ) : (
            recent.map((r) => (
              <button key={r.path} role="menuitem" onClick={choose(() => openRecent(r.path))}>
                {r.path}
              </button>
            ))
          )}
        </div>
      </div>
      <div className="menu-sep" />
      <button role="menuitem" onClick={choose(closeProject)}>
        Close Project
      </button>
    </>
  );
}

function SettingsMenu({ close, open }: { close: () => void; open: (d: string) => void }) {
  return (
    <>
      <button
        role="menuitem"
        aria-label="application-settings-menu"
        onClick={() => {
          close();
          open("startup");
        }}
      >
        Startup…
      </button>
      <button
        role="menuitem"
        aria-label="mcp-server-menu"
        onClick={() => {
          close();
          open("mcp");
        }}
      >
        MCP server…
      </button>
    </>
  );
}

function WorkflowBar({ openDialog }: { openDialog: (d: string) => void }) {
  const layers = useStore(layerStore, (s) => s.layers);
  const [menu, setMenu] = useState<MenuName | null>(null);
  const bar = useRef<HTMLElement>(null);
  const glow = useQcGlow();

  useEffect(() => {
    if (!menu) return;
    const onDown = (e: MouseEvent) => {
      if (bar.current && !bar.current.contains(e.target as Node)) setMenu(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setMenu(null);
    };
    document.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [menu]);

  const close = () => setMenu(null);

  const renderEntry = (e: WorkflowEntry) => {
    if (e.action.type === "menu") {
      const name = e.action.menu;
      return (
        <BarMenu
          key={e.label}
          entry={e}
          open={menu === name}
          onToggle={() => setMenu(menu === name ? null : name)}
        >
          {name === "project" ? (
            <ProjectMenu close={close} />
          ) : (
            <SettingsMenu close={close} open={openDialog} />
          )}
        </BarMenu>
      );
    }
    const need = unmetNeed(e, layers);
    const action = e.action;
    return (
      <button
        key={e.label}
        className={`wf-button${e.id === "workflow-qc" && glow ? " glow" : ""}`}
        aria-label={e.id ?? undefined}
        data-tip={need ?? e.tooltip}
        disabled={need !== null}
        onClick={() => {
          if (action.type === "create") void createLayerFlow(action.kind);
          else if (action.type === "feature") openDialog(action.feature);
        }}
      >
        {e.plus && <span className="plus-badge">+</span>}
        {e.label}
      </button>
    );
  };

  return (
    <nav className="workflow-bar" ref={bar}>
      {WORKFLOW.map((e) => (
        <span className="wf-slot" key={e.label}>
          {renderEntry(e)}
          {e.dividerAfter && <span className="wf-divider" aria-hidden="true" />}
        </span>
      ))}
    </nav>
  );
}

const PANEL_MIN = 240;
const PANEL_MAX = 560;

export function Workspace() {
  // The dialog the bar opened, by name: "startup", "mcp" or a workflow
  // entry's feature. "startup" and the analyses have their dialogs; the
  // others render here as they are built.
  const [dialog, setDialog] = useState<string | null>(null);
  const [width, setWidth] = useState(320);
  const dragging = useRef<{ x: number; w: number } | null>(null);

  useEffect(() => installShapeEditing(), []);

  useEffect(() => {
    const onMove = (e: MouseEvent) => {
      const d = dragging.current;
      if (d) setWidth(Math.min(PANEL_MAX, Math.max(PANEL_MIN, d.w + e.clientX - d.x)));
    };
    const onUp = () => {
      dragging.current = null;
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
    return () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
  }, []);

  return (
    <div className="workspace">
      <WorkflowBar openDialog={(d) => openPanel(d) || setDialog(d)} />
      <div className="workspace-body">
        <aside className="layers-panel" style={{ width }}>
          <LayersPanel />
          <div
            className="resize-handle"
            onMouseDown={(e) => {
              dragging.current = { x: e.clientX, w: width };
              e.preventDefault();
            }}
          />
        </aside>
        <MapView>
          <ShapeToolbar />
        </MapView>
      </div>
      {dialog === "startup" && <StartupDialog onClose={() => setDialog(null)} />}
      {dialog && <AnalysisDialog feature={dialog} onClose={() => setDialog(null)} />}
      <IngestDialogs />
    </div>
  );
}
