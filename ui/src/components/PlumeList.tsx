// A plume layer's shapes in the layers panel: number, name and flow rate,
// with the statistics line of a shape that has a median; the pointer on
// an entry outlines that shape on the map.
import { useEffect } from "react";
import { layerStore, viewOf } from "../state/layers";
import { mapProjectStore, setFluxPlanesVisible } from "../state/map";
import { loadPlumeListing, plumeEntryTexts, plumeStore, setHoveredPlume } from "../shapes/plumes";
import { useStore } from "../store";

export function PlumeList({ layerId }: { layerId: number }) {
  const revision = useStore(layerStore, (s) => viewOf(s, layerId).revision);
  const listing = useStore(plumeStore, (s) => s.listings[layerId]);
  useEffect(() => {
    void loadPlumeListing(layerId, revision);
  }, [layerId, revision]);
  useEffect(() => () => setHoveredPlume(null), []);
  if (listing === undefined) return <div className="muted files-note">loading…</div>;
  if (listing.list.length === 0) return <div className="muted files-note">no plumes yet</div>;
  return (
    <ul className="plume-list">
      {listing.list.map((p, i) => {
        const t = plumeEntryTexts(p, i + 1);
        return (
          <li
            key={p.idx}
            className="plume-entry"
            onMouseEnter={() => setHoveredPlume({ layerId, idx: p.idx })}
            onMouseLeave={() => setHoveredPlume(null)}
          >
            <div className="plume-line">
              <span className="plume-num">{t.num}</span>
              <span className="plume-name">{t.name}</span>
              <span className="plume-rate">{t.rate}</span>
            </div>
            {t.stats !== null && <div className="plume-stats muted">{t.stats}</div>}
          </li>
        );
      })}
    </ul>
  );
}

export function FluxPlanesToggle({ layerId }: { layerId: number }) {
  const on = useStore(mapProjectStore, (s) => s.fluxPlanesVisible[layerId] === true);
  return (
    <label className="check-row">
      <input type="checkbox" checked={on} onChange={() => setFluxPlanesVisible(layerId, !on)} />
      Show flux planes
    </label>
  );
}
