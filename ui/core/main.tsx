import { render } from "preact";
import "./theme.css";
import { App } from "./app";
import { holdReady } from "./bridge/host";
import { createController } from "./controller/controller";
import { openChat } from "./controller/state";
import { EngineClient } from "./engine-client";
import { loadPiecesFor } from "./markdown/pieces";
import { pickerCatalog } from "../panels/model-catalog";

const controller = createController({ engine: new EngineClient() });
controller.start();
const root = document.getElementById("root");
const draw = () => {
  if (root) render(<App controller={controller} models={pickerCatalog} />, root);
};

// A restored chat is drawn the first time with its math and code in place:
// the renderers its answers need come first, and the host is told that the
// document is ready only after that first frame. An empty chat needs none.
const answers = (openChat(controller.store.get())?.messages ?? [])
  .filter((m) => m.role === "assistant")
  .map((m) => m.content);
if (answers.length === 0) draw();
else holdReady(loadPiecesFor(answers).then(draw));
