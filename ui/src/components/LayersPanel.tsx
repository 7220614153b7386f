// The layers panel: one group per layer kind, one row per layer with its
// visibility, name, row count, kind controls and actions menu, and, when
// expanded, its source files with their selection and the display panel.
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { LayerDto, LayerKind } from "../commands";
import {
  fileTooltip,
  formatRange,
  groupLayers,
  isPointKind,
  layerCheckState,
  PALETTE,
  plural,
  POINT_LABEL_MAX,
  pointLayerTooltip,
  STROKE_CHOICES,
  type CheckState,
} from "../logic";
import { addFilesToLayer, createLayerFlow } from "../state/ingest";
import { formatCount } from "../state/jobs";
import {
  chooseStroke,
  clickFileCheckbox,
  clickLayerCheckbox,
  deleteLayer,
  deleteSelectedFiles,
  exportLayer,
  moveFiles,
  renameLayer,
  setArrowColor,
  setBoundaryStyle,
  setSensorStyle,
  toggleLabels,
  zoomToLayer,
} from "../state/layer-actions";
import {
  ensureRange,
  layerStore,
  refreshFiles,
  reloadLayerList,
  selectedFileIdxs,
  setOpacity,
  setPlumeColor,
  setPlumeLineWidth,
  toggleEditing,
  viewOf,
  type LayerView,
} from "../state/layers";
import { mapStore, setHoveredFile, type ColorAttr, type Palette } from "../state/map";
import { useFloating } from "../placement";
import { useStore } from "../store";
import { DialogError } from "./analysis/fields";
import { Modal } from "./Modal";
import { FluxPlanesToggle, PlumeList } from "./PlumeList";

// One fact of the page's record of a layer, for a component.
function useView<K extends keyof LayerView>(layerId: number, key: K): LayerView[K] {
  return useStore(layerStore, (s) => viewOf(s, layerId)[key]);
}

// Closes a popover on a mouse press outside `ref` or on Escape.
function useDismiss(open: boolean, ref: React.RefObject<HTMLElement | null>, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [open, ref, close]);
}

function Checkbox(props: { state: CheckState; label: string; onClick: (e: React.MouseEvent) => void }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = props.state === "mixed";
  }, [props.state]);
  return (
    <input
      ref={ref}
      type="checkbox"
      aria-label={props.label}
      checked={props.state === "checked"}
      aria-checked={props.state === "mixed" ? "mixed" : props.state === "checked"}
      onChange={() => {}}
      onClick={(e) => {
        e.preventDefault();
        props.onClick(e);
      }}
    />
  );
}

function ColorPicker(props: { title: string; current: number; onPick: (idx: number) => void }) {
  const [open, setOpen] = useState(false);
  const host = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);
  const close = () => setOpen(false);
  useDismiss(open, host, close);
  const floating = useFloating(open, trigger, popover, "end");
  const color = PALETTE[((props.current % 9) + 9) % 9];
  return (
    <div className="popover-host" ref={host}>
      <button
        ref={trigger}
        className="swatch-button"
        // No tooltip while open: it would cover the popover it belongs to.
        data-tip={open ? undefined : `${props.title}: ${color.label}`}
        aria-label={`${props.title}: ${color.label}`}
        onClick={() => setOpen(!open)}
      >
        <span className="swatch" style={{ background: color.color }} />
      </button>
      {open && (
        <div
          ref={popover}
          style={floating}
          className="popover palette"
          role="dialog"
          aria-label={`${props.title}: ${color.label}`}
        >
          <div className="popover-title">{`${props.title}: ${color.label}`}</div>
          <div className="palette-grid">
            {PALETTE.map((p, i) => (
              <button
                key={p.label}
                className={`swatch-choice${i === props.current ? " selected" : ""}`}
                data-tip={p.label}
                aria-label={p.label}
                onClick={() => {
                  close();
                  props.onPick(i);
                }}
              >
                <span className="swatch" style={{ background: p.color }} />
              </button>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

function LabelToggle({ layer }: { layer: LayerDto }) {
  const shown = useView(layer.id, "labelsShown");
  let disabledHint: string | null = null;
  if (isPointKind(layer.kind) && layer.rowCount >= POINT_LABEL_MAX) {
    disabledHint = `Point labels are available for layers with fewer than ${POINT_LABEL_MAX} points`;
  } else if (layer.kind === "boundaries" && layer.boundaryHasText !== true) {
    disabledHint = "Layer has no text data";
  }
  return (
    <button
      className={`icon-button label-toggle${shown ? " on" : ""}`}
      aria-pressed={shown}
      data-tip={disabledHint ?? (shown ? "Hide labels" : "Show labels")}
      disabled={disabledHint !== null}
      onClick={() => void toggleLabels(layer)}
    >
      Aa
    </button>
  );
}

function KindControls({ layer }: { layer: LayerDto }) {
  const plumeColor = useView(layer.id, "plumeColorIdx");
  switch (layer.kind) {
    case "wind":
      return (
        <>
          <ColorPicker
            title="Arrow color"
            current={layer.arrowColorIdx ?? 0}
            onPick={(i) => void setArrowColor(layer, i)}
          />
          <LabelToggle layer={layer} />
        </>
      );
    case "boundaries":
      return (
        <>
          <ColorPicker
            title="Boundary color"
            current={layer.boundaryColorIdx ?? 1}
            onPick={(i) => void setBoundaryStyle(layer, { colorIdx: i })}
          />
          <LabelToggle layer={layer} />
        </>
      );
    case "plumes":
      return (
        <>
          <ColorPicker
            title="Plume color"
            current={plumeColor}
            onPick={(i) => setPlumeColor(layer.id, i)}
          />
          <LabelToggle layer={layer} />
        </>
      );
    default:
      return <LabelToggle layer={layer} />;
  }
}

function MenuItem(props: { onClick: () => void; disabled?: boolean; danger?: boolean; children: ReactNode }) {
  return (
    <button
      role="menuitem"
      className={props.danger ? "danger-text" : undefined}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

function LayerMenu(props: { layer: LayerDto; onExpand: () => void; onMove: (idxs: number[]) => void }) {
  const { layer } = props;
  const [open, setOpen] = useState(false);
  const host = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const close = () => setOpen(false);
  useDismiss(open, host, close);
  // The panel clips and scrolls: the menu floats above it, opening upwards
  // on the last rows.
  const floating = useFloating(open, trigger, menu, "end");
  const editing = useStore(layerStore, (s) => s.editingLayerId === layer.id);
  const selection = useView(layer.id, "selection");
  const files = useView(layer.id, "files");
  const empty = layer.rowCount === 0;
  const run = (fn: () => unknown) => () => {
    close();
    void fn();
  };
  const editLabel =
    layer.kind === "leaks" ? "Place leaks" : layer.kind === "boundaries" || layer.kind === "plumes" ? "Edit shapes" : null;
  const count = selection?.length ?? files?.length ?? 0;
  return (
    <div className="popover-host" ref={host}>
      <button
        ref={trigger}
        className="icon-button"
        aria-label="layer-menu"
        // No tooltip while open: it would cover the menu it belongs to.
        data-tip={open ? undefined : "Layer actions"}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        ⋮
      </button>
      {open && (
        <div ref={menu} style={floating} className="menu layer-menu" role="menu">
          <MenuItem disabled={empty} onClick={run(() => zoomToLayer(layer))}>
            Zoom to layer
          </MenuItem>
          {layer.kind !== "plumes" && layer.kind !== "leaks" && (
            <MenuItem
              onClick={run(async () => {
                props.onExpand();
                await addFilesToLayer(layer);
              })}
            >
              Add files…
            </MenuItem>
          )}
          {editLabel && (
            <MenuItem onClick={run(() => toggleEditing(layer.id))}>
              {editing ? `${editLabel} ●` : `${editLabel}…`}
            </MenuItem>
          )}
          <MenuItem onClick={run(() => renameLayer(layer))}>Rename</MenuItem>
          {layer.kind !== "boundaries" && (
            <MenuItem disabled={empty} onClick={run(() => exportLayer(layer, "csv"))}>
              Export to CSV…
            </MenuItem>
          )}
          {(layer.kind === "boundaries" || layer.kind === "plumes" || layer.kind === "leaks") && (
            <MenuItem disabled={empty} onClick={run(() => exportLayer(layer, "kml"))}>
              Export to KML…
            </MenuItem>
          )}
          {count > 0 && (
            <>
              <div className="menu-sep" />
              <MenuItem onClick={run(() => props.onMove(selectedFileIdxs(layer.id)))}>
                {`Move ${count} ${plural(count, "file", "files")} to layer…`}
              </MenuItem>
              <MenuItem danger onClick={run(() => deleteSelectedFiles(layer))}>
                {`Delete ${count} ${plural(count, "file", "files")}`}
              </MenuItem>
            </>
          )}
          <div className="menu-sep" />
          <MenuItem danger onClick={run(() => deleteLayer(layer))}>
            Delete
          </MenuItem>
        </div>
      )}
    </div>
  );
}

function FileList({ layer }: { layer: LayerDto }) {
  const files = useView(layer.id, "files");
  const selection = useView(layer.id, "selection");
  if (files === undefined) return <div className="muted files-note">loading…</div>;
  if (files.length === 0) return <div className="muted files-note">no files yet</div>;
  return (
    <ul className="file-list">
      {files.map((f) => {
        const selected = selection === undefined || selection.includes(f.fileIdx);
        return (
          <li
            key={f.fileIdx}
            className="file-line"
            data-tip={fileTooltip(f.sourcePath)}
            onMouseEnter={() => setHoveredFile(layer.id, f.fileIdx)}
            onMouseLeave={() => setHoveredFile(layer.id, null)}
          >
            <input
              type="checkbox"
              aria-label={`file ${f.fileIdx}`}
              checked={selected}
              onChange={() => {}}
              onClick={(e) => {
                e.preventDefault();
                void clickFileCheckbox(layer, f.fileIdx, e.shiftKey);
              }}
            />
            <span className="file-idx">#{f.fileIdx}</span>
            <span className="file-name">{f.displayName}</span>
            <span className="row-count">{formatCount(f.rowCount)}</span>
          </li>
        );
      })}
    </ul>
  );
}

// A slider that sends its value once the user lets go.
function CommitSlider(props: {
  label: string;
  min: number;
  max: number;
  value: number;
  unit?: string;
  onCommit: (v: number) => void;
}) {
  const [v, setV] = useState(props.value);
  useEffect(() => setV(props.value), [props.value]);
  const commit = () => {
    if (v !== props.value) props.onCommit(v);
  };
  return (
    <label className="slider-row">
      <span>{props.label}</span>
      <input
        type="range"
        min={props.min}
        max={props.max}
        step={1}
        value={v}
        onChange={(e) => setV(Number(e.target.value))}
        onPointerUp={commit}
        onKeyUp={commit}
        onBlur={commit}
      />
      <span className="slider-value">
        {v}
        {props.unit ?? ""}
      </span>
    </label>
  );
}

function RangeLine({ layer }: { layer: LayerDto }) {
  const entry = useView(layer.id, "range");
  const attr = useStore(mapStore, (s) => s.sensorColorAttr);
  const revision = useView(layer.id, "revision");
  useEffect(() => {
    void ensureRange(layer);
  }, [layer, attr, revision]);
  const text = entry === undefined || entry.range === undefined ? "…" : formatRange(entry.range);
  return (
    <div className="display-row">
      <span>Range</span>
      <span className="range-value">{text}</span>
    </div>
  );
}

function DisplayPanel({ layer }: { layer: LayerDto }) {
  const opacity = useView(layer.id, "opacity");
  const plumeWidth = useView(layer.id, "plumeLineWidth");
  const point = isPointKind(layer.kind);
  const radiusMode = layer.sensorRadiusMode ?? "pixels";
  return (
    <div className="display-panel">
      {point && <RangeLine layer={layer} />}
      <CommitSlider
        label="Opacity"
        min={0}
        max={100}
        unit="%"
        value={Math.round(opacity * 100)}
        onCommit={(v) => setOpacity(layer.id, v / 100)}
      />
      {point && (
        <>
          <label className="select-row">
            <span>Outline</span>
            <select
              value={layer.sensorStrokeColor ?? ""}
              onChange={(e) => void chooseStroke(layer, e.target.value || null)}
            >
              {STROKE_CHOICES.map((c) => (
                <option key={c.label} value={c.color ?? ""}>
                  {c.label}
                </option>
              ))}
            </select>
          </label>
          {layer.sensorStrokeColor && (
            <CommitSlider
              label="Outline width"
              min={0}
              max={4}
              unit=" px"
              value={Math.round(layer.sensorStrokeWidth ?? 0)}
              onCommit={(v) => void setSensorStyle(layer, { strokeWidth: v })}
            />
          )}
          <label className="select-row">
            <span>Size</span>
            <select
              value={radiusMode}
              onChange={(e) => void setSensorStyle(layer, { radiusMode: e.target.value })}
            >
              <option value="pixels">Pixels</option>
              <option value="meters">Meters</option>
            </select>
          </label>
          {radiusMode === "meters" && (
            <CommitSlider
              label="Radius"
              min={1}
              max={30}
              unit=" m"
              value={Math.round(layer.sensorRadiusMeters ?? 1)}
              onCommit={(v) => void setSensorStyle(layer, { radiusMeters: v })}
            />
          )}
        </>
      )}
      {layer.kind === "boundaries" && (
        <CommitSlider
          label="Line width"
          min={1}
          max={6}
          unit=" px"
          value={Math.round(layer.boundaryLineWidth ?? 2)}
          onCommit={(v) => void setBoundaryStyle(layer, { lineWidth: v })}
        />
      )}
      {layer.kind === "plumes" && (
        <CommitSlider
          label="Line width"
          min={1}
          max={8}
          unit=" px"
          value={plumeWidth}
          onCommit={(v) => setPlumeLineWidth(layer.id, v)}
        />
      )}
    </div>
  );
}

function LayerRow(props: { layer: LayerDto; onMove: (layer: LayerDto, idxs: number[]) => void }) {
  const { layer } = props;
  const [expanded, setExpanded] = useState(false);
  const files = useView(layer.id, "files");
  const selection = useView(layer.id, "selection");
  const editing = useStore(layerStore, (s) => s.editingLayerId === layer.id);
  const state = layerCheckState(layer, files, selection);
  const expand = () => {
    setExpanded(true);
    if (files === undefined && layer.kind !== "plumes") void refreshFiles(layer.id);
  };
  return (
    <li className={`layer${editing ? " editing" : ""}`} data-layer-id={layer.id}>
      <div className="layer-row">
        <button
          className="icon-button expander"
          aria-expanded={expanded}
          onClick={() => (expanded ? setExpanded(false) : expand())}
        >
          {expanded ? "▾" : "▸"}
        </button>
        <Checkbox
          state={state}
          label={`visible ${layer.name}`}
          onClick={() => void clickLayerCheckbox(layer, state !== "clear")}
        />
        <span className="layer-name" data-tip={isPointKind(layer.kind) ? pointLayerTooltip(layer) : undefined}>
          {layer.name}
        </span>
        <span className="row-count">{formatCount(layer.rowCount)}</span>
        <span className="kind-controls">
          <KindControls layer={layer} />
        </span>
        <LayerMenu layer={layer} onExpand={expand} onMove={(idxs) => props.onMove(layer, idxs)} />
      </div>
      {expanded && (
        <div className="layer-details">
          {layer.kind !== "plumes" && <FileList layer={layer} />}
          {layer.kind === "plumes" && (
            <>
              <PlumeList layerId={layer.id} />
              <FluxPlanesToggle layerId={layer.id} />
            </>
          )}
          <DisplayPanel layer={layer} />
        </div>
      )}
    </li>
  );
}

function MoveDialog(props: { src: LayerDto; idxs: number[]; onClose: () => void }) {
  const { src, idxs } = props;
  const layers = useStore(layerStore, (s) => s.layers);
  const others = layers.filter((l) => l.kind === src.kind && l.id !== src.id);
  const [dest, setDest] = useState<number | "new">("new");
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const n = idxs.length;
  const current = layers.find((l) => l.id === src.id);
  const move = async () => {
    setBusy(true);
    setError(null);
    const err = await moveFiles(src.id, idxs, dest === "new" ? { newName: name } : { layerId: dest });
    setBusy(false);
    if (err) setError(err);
    else props.onClose();
  };
  return (
    <Modal
      title={`Move ${n} ${plural(n, "file", "files")} to layer`}
      onDismiss={props.onClose}
      footer={
        <>
          <button onClick={props.onClose}>Cancel</button>
          <button
            className="primary"
            disabled={busy || (dest === "new" && name.trim() === "")}
            onClick={() => void move()}
          >
            {busy ? "Moving…" : "Move"}
          </button>
        </>
      }
    >
      <p>
        From: <strong>{current ? current.name : "(unknown layer)"}</strong>
      </p>
      <fieldset className="destination">
        <legend>Destination</legend>
        <label className="radio">
          <input type="radio" name="dest" checked={dest === "new"} onChange={() => setDest("new")} />
          Create new layer…
        </label>
        {dest === "new" && (
          <input
            className="indent"
            value={name}
            placeholder={`e.g. ${src.name}-archive`}
            onChange={(e) => setName(e.target.value)}
          />
        )}
        {others.length === 0 ? (
          <p className="muted">No other layers of this kind to move into.</p>
        ) : (
          others.map((l) => (
            <label className="radio" key={l.id}>
              <input type="radio" name="dest" checked={dest === l.id} onChange={() => setDest(l.id)} />
              {l.name}
            </label>
          ))
        )}
      </fieldset>
      <DialogError message={error} />
    </Modal>
  );
}

function Group(props: { kind: LayerKind; title: string; layers: LayerDto[]; onMove: (l: LayerDto, idxs: number[]) => void }) {
  return (
    <section className="layer-group" data-kind={props.kind}>
      <header className="group-header">
        <span className="group-title">
          {props.title} <span className="muted">({props.layers.length})</span>
        </span>
        <button className="link-button" onClick={() => void createLayerFlow(props.kind)}>
          + New layer
        </button>
      </header>
      {props.layers.length === 0 ? (
        <div className="muted group-empty">no layers yet</div>
      ) : (
        <ul className="layer-list">
          {props.layers.map((l) => (
            <LayerRow key={l.id} layer={l} onMove={props.onMove} />
          ))}
        </ul>
      )}
    </section>
  );
}

export function LayersPanel() {
  const layers = useStore(layerStore, (s) => s.layers);
  const refreshing = useStore(layerStore, (s) => s.refreshing);
  const attr = useStore(mapStore, (s) => s.sensorColorAttr);
  const palette = useStore(mapStore, (s) => s.sensorPalette);
  const [moving, setMoving] = useState<{ src: LayerDto; idxs: number[] } | null>(null);
  return (
    <div className="panel-inner">
      <header className="panel-header">
        <h2>Layers</h2>
        <button
          className={`icon-button${refreshing ? " spinning" : ""}`}
          data-tip="Reload layer list from the project DB (catches layers created via MCP)"
          onClick={() => void reloadLayerList()}
        >
          ↻
        </button>
      </header>
      {layers.some((l) => isPointKind(l.kind)) && (
        <div className="color-controls">
          <label className="select-row">
            <span>Color by</span>
            <select value={attr} onChange={(e) => mapStore.set({ sensorColorAttr: e.target.value as ColorAttr })}>
              <option value="value">Methane</option>
              <option value="alt_ttf">ALT:Altitude (TTF)</option>
              <option value="altitude">Altitude (barometric)</option>
            </select>
          </label>
          <label className="select-row">
            <span>Palette</span>
            <select
              value={palette}
              onChange={(e) => mapStore.set({ sensorPalette: e.target.value as Palette })}
            >
              <option value="rainbow">Rainbow</option>
              <option value="blackhot">Blackhot</option>
            </select>
          </label>
        </div>
      )}
      <div className="groups">
        {groupLayers(layers).map((g) => (
          <Group key={g.kind} {...g} onMove={(src, idxs) => setMoving({ src, idxs })} />
        ))}
      </div>
      {moving && <MoveDialog src={moving.src} idxs={moving.idxs} onClose={() => setMoving(null)} />}
    </div>
  );
}
