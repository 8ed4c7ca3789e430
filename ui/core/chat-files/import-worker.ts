/// <reference lib="webworker" />
import { answerImport, type ImportMessage, type ImportRequest } from "./import-messages";

// Reads an import off the window's thread.
const scope = self as unknown as DedicatedWorkerGlobalScope;
scope.onmessage = (event: MessageEvent<ImportRequest>) => {
  void answerImport(event.data, (message: ImportMessage) => scope.postMessage(message));
};
