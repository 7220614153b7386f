// The ingest dialogs that flows open while a project is shown.
import { ingestDialogStore } from "../../state/ingest-dialogs";
import { useStore } from "../../store";
import { ManualMappingDialog } from "./ManualMappingDialog";
import { WindFilesDialog } from "./WindFilesDialog";

export function IngestDialogs() {
  const wind = useStore(ingestDialogStore, (s) => s.wind);
  const manual = useStore(ingestDialogStore, (s) => s.manual);
  return (
    <>
      {wind && <WindFilesDialog key={wind.paths.join("\n")} req={wind} />}
      {manual && <ManualMappingDialog key={manual.path} req={manual} />}
    </>
  );
}
