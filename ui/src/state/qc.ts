// Quality checks: the workflow bar's "QC" glows each time a file batch put
// new rows into a point layer.
import { Store } from "../store";

export const qcStore = new Store<{ glowSeq: number }>({ glowSeq: 0 });

export function raiseQcGlow(): void {
  qcStore.set((s) => ({ glowSeq: s.glowSeq + 1 }));
}
