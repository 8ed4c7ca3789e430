import { render } from "preact";
import "./theme.css";
import { App } from "./app";
import { createController } from "./controller/controller";
import { EngineClient } from "./engine-client";
import { pickerCatalog } from "../panels/model-catalog";

const controller = createController({ engine: new EngineClient() });
controller.start();
const root = document.getElementById("root");
if (root) render(<App controller={controller} models={pickerCatalog} />, root);
