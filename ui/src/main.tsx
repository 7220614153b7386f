// Page entry: the log forwarding, then the button-press listener and the
// error reports, then the root.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Root } from "./App";
import { installButtonTracking, installErrorReporting, installLogForwarding } from "./frame";
import { installTooltips } from "./tooltips";
import "./styles.css";

installLogForwarding();
installButtonTracking();
installErrorReporting();
installTooltips();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
