// The bar over the map while a layer's shapes are edited or leaks are
// placed: what is edited, the buttons of the mode and its hint.
import { setEditing, layerStore } from "../state/layers";
import { editorStore, toolbarTexts } from "../shapes/editor";
import { shapeEditor } from "../shapes/editing";
import { placerStore } from "../shapes/leaks";
import { useStore } from "../store";

export const LEAK_HINT = "Click a sensor point to add a leak there; click a leak to remove it.";

export function ShapeToolbar() {
  const editingId = useStore(layerStore, (s) => s.editingLayerId);
  const layer = useStore(layerStore, (s) => s.layers.find((l) => l.id === s.editingLayerId));
  const editor = useStore(editorStore, (s) => s);
  const placingId = useStore(placerStore, (s) => s.layerId);
  if (editingId === null || !layer) return null;

  if (layer.kind === "leaks" && placingId === layer.id) {
    return (
      <div className="shape-toolbar" role="toolbar" aria-label="shape-toolbar">
        <div className="shape-toolbar-row">
          <span className="shape-toolbar-title">
            Placing leaks in <strong>{layer.name}</strong>
          </span>
          <button className="primary" onClick={() => setEditing(null)}>
            Done
          </button>
        </div>
        <div className="shape-toolbar-hint">{LEAK_HINT}</div>
      </div>
    );
  }

  if (editor.layerId !== layer.id || editor.kind === null) return null;
  const texts = toolbarTexts(editor.kind, editor.mode);
  const ready = editor.status === "ready";
  return (
    <div className="shape-toolbar" role="toolbar" aria-label="shape-toolbar">
      <div className="shape-toolbar-row">
        <span className="shape-toolbar-title">
          Editing layer <strong>{layer.name}</strong>
        </span>
        <button disabled={!ready} onClick={() => shapeEditor.toggleDrawing()}>
          {texts.add}
        </button>
        {ready && editor.mode === "select" && editor.selectedId !== null && (
          <button className="danger-text" onClick={() => void shapeEditor.deleteSelected()}>
            Delete
          </button>
        )}
        <button className="primary" onClick={() => setEditing(null)}>
          Done
        </button>
      </div>
      <div className="shape-toolbar-hint">{ready ? texts.hint : "Loading the drawing tool…"}</div>
    </div>
  );
}
