import { createRoot } from "react-dom/client";
import { initBridge } from "./bridge";
import { App, BridgeMissing } from "./app/Root";
import "./index.css";

const container = document.getElementById("root") as HTMLElement;
const root = createRoot(container);

initBridge().then(
  () => root.render(<App />),
  (err: unknown) => root.render(<BridgeMissing message={err instanceof Error ? err.message : String(err)} />),
);
