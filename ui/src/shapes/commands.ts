// The backend's shape commands as the page sends them: plume and boundary
// outlines and hand-placed leak points. Positions are [longitude, latitude]
// in degrees.
import { invoke } from "../ipc";

export type Position = [number, number];
// The first ring is the outer one, the others are holes.
export type Rings = Position[][];

export interface PlumeFeatureDto {
  idx: number;
  name: string | null;
  // The outer ring as stored, closing vertex included.
  vertices: Position[];
  flowRateKgPerHour: number | null;
  flowRateMeanKgPerHour: number | null;
  flowRateMinKgPerHour: number | null;
  flowRateMaxKgPerHour: number | null;
  flowRateSpreadPct: number | null;
}

export interface BoundaryFeatureDto {
  idx: number;
  name: string | null;
  // The rings of the feature's first polygon.
  rings: Rings;
}

export interface LeakPointDto {
  idx: number;
  lat: number;
  lon: number;
  value: number | null;
}

export const shapeCmd = {
  plumeAdd: (layerId: number, name: string | null, vertices: Position[]) =>
    invoke<number>("plume_add", { layerId, name, vertices }),
  plumeUpdate: (layerId: number, idx: number, name: string | null, vertices: Position[]) =>
    invoke<null>("plume_update", { layerId, idx, name, vertices }),
  plumeDelete: (layerId: number, idx: number) => invoke<null>("plume_delete", { layerId, idx }),
  plumeResetDerived: (layerId: number, idxs: number[]) =>
    invoke<null>("plume_reset_derived", { layerId, idxs }),
  plumesIndexed: (layerId: number) => invoke<PlumeFeatureDto[]>("layer_plumes_indexed", { layerId }),

  boundaryAdd: (layerId: number, name: string | null, rings: Rings) =>
    invoke<number>("boundary_add", { layerId, name, rings }),
  boundaryUpdate: (layerId: number, idx: number, name: string | null, rings: Rings) =>
    invoke<null>("boundary_update", { layerId, idx, name, rings }),
  boundaryDelete: (layerId: number, idx: number) => invoke<null>("boundary_delete", { layerId, idx }),
  boundariesIndexed: (layerId: number) =>
    invoke<BoundaryFeatureDto[]>("layer_boundaries_indexed", { layerId }),

  leakPointsList: (layerId: number) => invoke<LeakPointDto[]>("leak_points_list", { layerId }),
  leakPointAdd: (layerId: number, lat: number, lon: number, value: number | null) =>
    invoke<number>("leak_point_add", { layerId, lat, lon, value, altitude: null }),
  leakPointRemove: (layerId: number, idx: number) =>
    invoke<null>("leak_point_remove", { layerId, idx }),
};
