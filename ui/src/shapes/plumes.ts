// The plume listing of the layers panel (each shape's number, name and flow
// rate, reloaded at every data revision of its layer) and the shape the
// pointer rests on in that listing.
import { projectScoped } from "../state/project-scope";
import { showError } from "../state/errors";
import { Store } from "../store";
import { shapeCmd, type PlumeFeatureDto } from "./commands";

export interface PlumeListing {
  // The revision the list was read at.
  revision: number;
  list: PlumeFeatureDto[];
}

export interface PlumesState {
  // By layer id; absent before the first answer.
  listings: Record<number, PlumeListing>;
  hovered: { layerId: number; idx: number } | null;
}

export const plumeStore = projectScoped(
  new Store<PlumesState>({ listings: {}, hovered: null }),
  () => ({ listings: {}, hovered: null }),
);

const fixed2 = (v: number) => v.toFixed(2);

export interface PlumeEntryTexts {
  num: string;
  name: string;
  rate: string;
  // null without a median
  stats: string | null;
}

// `pos` counts from 1 in listing order.
export function plumeEntryTexts(p: PlumeFeatureDto, pos: number): PlumeEntryTexts {
  const median = p.flowRateKgPerHour;
  const head = { num: String(pos), name: p.name ?? `Plume ${pos}` };
  if (median === null) return { ...head, rate: "—", stats: null };
  let stats = `median ${fixed2(median)}`;
  if (p.flowRateMeanKgPerHour !== null) stats += ` · mean ${fixed2(p.flowRateMeanKgPerHour)}`;
  const { flowRateSpreadPct: spread, flowRateMinKgPerHour: min, flowRateMaxKgPerHour: max } = p;
  if (spread !== null && min !== null && max !== null) {
    stats += ` · spread ${spread.toFixed(0)}% (${fixed2(min)}–${fixed2(max)})`;
  }
  return { ...head, rate: `${fixed2(median)} kg/hr`, stats };
}

// Reads the layer's shapes unless already read at `revision`; an answer
// for an older revision than the one kept is dropped.
export async function loadPlumeListing(layerId: number, revision: number): Promise<void> {
  if (plumeStore.get().listings[layerId]?.revision === revision) return;
  try {
    const list = await shapeCmd.plumesIndexed(layerId);
    const kept = plumeStore.get().listings[layerId];
    if (kept && kept.revision > revision) return;
    plumeStore.set((s) => ({ listings: { ...s.listings, [layerId]: { revision, list } } }));
  } catch (e) {
    showError(e);
  }
}

export function setHoveredPlume(h: { layerId: number; idx: number } | null): void {
  plumeStore.set({ hovered: h });
}
