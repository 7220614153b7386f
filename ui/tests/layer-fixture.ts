// Layer records as the backend lists them, for the page's tests: each new
// one gets the next id.
import type { LayerDto, LayerKind } from "../src/commands";

let nextId = 1;
export function layer(kind: LayerKind, name: string, extra: Partial<LayerDto> = {}): LayerDto {
  return {
    id: nextId++,
    name,
    kind,
    visible: true,
    rowCount: 0,
    arrowColorIdx: null,
    sensorStrokeColor: null,
    sensorStrokeWidth: null,
    sensorFillEnabled: null,
    sensorRadiusMode: null,
    sensorRadiusMeters: null,
    sensorType: null,
    sensorModel: null,
    boundaryFillEnabled: null,
    boundaryLineWidth: null,
    boundaryColorIdx: null,
    annotationVisible: null,
    boundaryHasText: null,
    ...extra,
  };
}
