// Moving the map to a layer's box: used when a layer first has rows and by
// "Zoom to layer".
import type { Map as MlMap } from "maplibre-gl";
import { fitPlan, type Bbox } from "./style";

// Centres (a single-point box, zoom 16) or fits the map on `box`; false
// when there is no box.
export function fitTo(map: MlMap, box: Bbox | null): boolean {
  const plan = fitPlan(box);
  if (!plan) return false;
  if (plan.kind === "center") map.jumpTo({ center: plan.center, zoom: plan.zoom });
  else map.fitBounds(plan.bounds, { padding: plan.padding, maxZoom: plan.maxZoom, animate: false });
  return true;
}
