// The analysis dialog the workflow bar opened, by its feature name.
import { LateralDialog } from "./LateralDialog";
import { LeakDialog } from "./LeakDialog";
import { PlumeDialog } from "./PlumeDialog";
import { SurveyLinesDialog } from "./SurveyLinesDialog";
import { WindEstimationDialog } from "./WindEstimationDialog";

export function AnalysisDialog({ feature, onClose }: { feature: string; onClose: () => void }) {
  switch (feature) {
    case "leak":
      return <LeakDialog onClose={onClose} />;
    case "plume":
      return <PlumeDialog onClose={onClose} />;
    case "trackSegmentation":
      return <SurveyLinesDialog onClose={onClose} />;
    case "wind":
      return <WindEstimationDialog onClose={onClose} />;
    case "lateral":
      return <LateralDialog onClose={onClose} />;
    default:
      return null;
  }
}
