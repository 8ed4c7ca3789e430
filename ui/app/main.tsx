import { render } from "preact";
import "../core/theme.css";
import { App } from "./app";
import { holdReady, whenClosing } from "../core/bridge/host";
import { createController } from "../core/controller/controller";
import { openChat } from "../core/controller/state";
import { EngineClient } from "../core/engine-client";
import { answersIn } from "../core/message-list";
import { firstDrawn } from "../core/tail-first";
import { loadAllPieces, loadPiecesFor } from "../core/markdown/pieces";
import { pickerCatalog } from "../core/models/catalog";

const controller = createController({ engine: new EngineClient() });
controller.start();
whenClosing(() => controller.closing());
const root = document.getElementById("root");
document.documentElement.classList.add("first-frame");
const draw = () => {
  if (root) render(<App controller={controller} models={pickerCatalog} />, root);
};

// The first frame shows the end of the chat the user left, drawn whole: it
// waits for the stored chats and for the renderers the answers drawn first
// need (none for an empty chat), and the host is told that the document is
// ready only after it.
const answers = () => answersIn(firstDrawn(openChat(controller.store.get())?.messages ?? []));
const firstFrame = controller
  .loaded()
  .then(() => loadPiecesFor(answers()))
  .finally(draw);
holdReady(firstFrame);
// Once the first frame has been shown.
void firstFrame.finally(() =>
  requestAnimationFrame(() => setTimeout(() => document.documentElement.classList.remove("first-frame"))),
);

// The rest come a while after the first frame, so that the first answer does
// not stall while they load and compile. Counted from the first frame, not
// from the start: on a slow machine a fixed time from the start ran out
// before the first frame and put them in its way.
const AFTER_FIRST_FRAME_MS = 2000;
void firstFrame.finally(() => setTimeout(() => void loadAllPieces(), AFTER_FIRST_FRAME_MS));
