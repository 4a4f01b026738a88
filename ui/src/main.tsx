import { createRoot } from "react-dom/client";
import { initBridge } from "./bridge";
import { App, BridgeMissing } from "./app/Root";
import "./index.css";
import { loadFontsAhead } from "./theme/fonts";

const container = document.getElementById("root") as HTMLElement;
const root = createRoot(container);

initBridge().then(
  () => {
    root.render(<App />);
    // After the first screen is drawn, in a task of its own.
    requestAnimationFrame(() => setTimeout(loadFontsAhead, 0));
  },
  (err: unknown) => root.render(<BridgeMissing message={err instanceof Error ? err.message : String(err)} />),
);
