// The dialogs of the workflow bar's QC, "Ask support" and "MCP server…"
// entries, and the update offer, shown over whichever screen is up.
import { openMcpDialog } from "../../state/mcp";
import { openQcDialog } from "../../state/qc";
import { openSupportDialog } from "../../state/support";
import { McpDialog } from "./McpDialog";
import { QcDialog } from "./QcDialog";
import { SupportDialog } from "./SupportDialog";
import { UpdateDialog } from "./UpdateDialog";

// Opens the panel a workflow entry or menu item names; false for a name
// that is not one of these panels.
export function openPanel(name: string): boolean {
  if (name === "qc") openQcDialog();
  else if (name === "mcp") void openMcpDialog();
  else if (name === "support") openSupportDialog();
  else return false;
  return true;
}

export function Panels() {
  return (
    <>
      <QcDialog />
      <McpDialog />
      <SupportDialog />
      <UpdateDialog />
    </>
  );
}
