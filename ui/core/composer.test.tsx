import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render } from "@testing-library/preact";
import { Composer, type ComposerProps, type PickerModel } from "./composer";
import { pickerCatalog } from "./models/catalog";

afterEach(cleanup);

const CATALOG: PickerModel[] = [
  { id: "llama-3.1-8b", name: "Llama 3.1 8B Instruct", size: "4.9 GB", installed: false },
  { id: "gemma-2b", name: "Gemma 2 2B Instruct", size: "1.6 GB", installed: false },
  { id: "qwen-2.5-0.5b", name: "Qwen 2.5 0.5B Instruct", size: "390 MB", installed: false },
];

function setup(overrides: Partial<ComposerProps> = {}) {
  const props: ComposerProps = {
    input: "",
    setInput: vi.fn(),
    onSend: vi.fn(),
    isStreaming: false,
    selectedModel: "gemma-2b",
    onSelectModel: vi.fn(),
    models: CATALOG,
    onOpenModels: vi.fn(),
    ...overrides,
  };
  const view = render(<Composer {...props} />);
  const box = view.getByPlaceholderText("Message Orvane...") as HTMLTextAreaElement;
  return { props, view, box, send: view.queryByTitle("Send (Enter)") as HTMLButtonElement };
}

describe("Composer keys", () => {
  it.each([
    { name: "Enter with text sends", input: "hi", key: {}, sends: true, prevented: true },
    { name: "Ctrl+Enter with text sends", input: "hi", key: { ctrlKey: true }, sends: true, prevented: true },
    { name: "Enter on an empty box does nothing", input: "", key: {}, sends: false, prevented: true },
    { name: "Enter on spaces and line breaks does nothing", input: "  \n \n", key: {}, sends: false, prevented: true },
    { name: "Enter while streaming does nothing", input: "hi", streaming: true, key: {}, sends: false, prevented: true },
    { name: "Shift+Enter inserts a line break", input: "hi", key: { shiftKey: true }, sends: false, prevented: false },
    { name: "Shift+Enter while streaming still inserts one", input: "hi", streaming: true, key: { shiftKey: true }, sends: false, prevented: false },
    { name: "Enter confirming an IME composition is left to the IME", input: "hi", key: { isComposing: true }, sends: false, prevented: false },
  ])("$name", ({ input, streaming = false, key, sends, prevented }) => {
    const { props, box } = setup({ input, isStreaming: streaming });
    const notPrevented = fireEvent.keyDown(box, { key: "Enter", ...key });
    expect(notPrevented).toBe(!prevented);
    expect(props.onSend).toHaveBeenCalledTimes(sends ? 1 : 0);
  });

  it("sends what the box holds even before the text has been drawn back", () => {
    const { props, box } = setup({ input: "" });
    box.value = "typed just now";
    fireEvent.keyDown(box, { key: "Enter" });
    expect(props.onSend).toHaveBeenCalledTimes(1);
  });

  it("empties the box at once when the text was sent, and keeps it when the send was refused", () => {
    let accept = false;
    const { box, send } = setup({ input: "hi", onSend: vi.fn(() => accept) });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(box.value).toBe("hi");
    accept = true;
    fireEvent.click(send);
    expect(box.value).toBe("");
  });

  it("hands every change of the box to setInput whole", () => {
    const { props, box } = setup({ input: "ab" });
    box.value = "abc";
    fireEvent.input(box);
    expect(props.setInput).toHaveBeenCalledWith("abc");
  });

  it.each([
    { input: "hi", enabled: true },
    { input: "   ", enabled: false },
  ])("send button with $input is enabled: $enabled", ({ input, enabled }) => {
    const { props, send } = setup({ input, accentColor: "#ff0000" });
    expect(send.disabled).toBe(!enabled);
    fireEvent.click(send);
    expect(props.onSend).toHaveBeenCalledTimes(enabled ? 1 : 0);
    expect(send.style.background).toBe(enabled ? "#ff0000" : "");
  });

  it("while an answer is written, the send button is a stop button, and Escape in the box stops too", () => {
    const onStop = vi.fn();
    const { props, view, box, send } = setup({ input: "next", isStreaming: true, onStop });
    expect(send).toBeNull();
    fireEvent.click(view.getByRole("button", { name: "Stop answer" }));
    expect(fireEvent.keyDown(box, { key: "Escape" })).toBe(false);
    expect(onStop).toHaveBeenCalledTimes(2);
    expect(props.onSend).not.toHaveBeenCalled();
    view.rerender(<Composer {...props} onStop={onStop} isStreaming={false} />);
    expect(view.queryByRole("button", { name: "Stop answer" })).toBeNull();
    fireEvent.keyDown(box, { key: "Escape" });
    expect(onStop).toHaveBeenCalledTimes(2);
  });
});

describe("Composer menus", () => {
  it("lists the shipped catalog's one available model, checked, and picking it closes the menu", () => {
    const { props, view } = setup({ models: pickerCatalog });
    fireEvent.click(view.getByText("Gemma 2 2B Instruct"));
    expect(view.getByText("Downloaded Models (1)")).toBeTruthy();
    const rows = view.container.querySelectorAll(".composer-model");
    expect(rows).toHaveLength(1);
    expect(rows[0]!.textContent).toBe("Gemma 2 2B Instruct1.6 GB");
    expect(rows[0]!.querySelector(".composer-model-check")).not.toBeNull();
    fireEvent.click(rows[0]!);
    expect(props.onSelectModel).toHaveBeenCalledWith("gemma-2b");
    expect(view.queryByText("Downloaded Models (1)")).toBeNull();
  });

  // The selected model may be one the engine serves: the picker names it and
  // offers it, checked, whether or not the catalog has it on disk.
  it.each([
    ["in the catalog, not on disk", "llama-3.1-8b", pickerCatalog, "Llama 3.1 8B Instruct", 2],
    ["not in the catalog", "my-own-model", pickerCatalog, "my-own-model", 2],
    ["with no catalog at all", "my-own-model", [], "my-own-model", 1],
  ] as const)("names and offers a selected model %s", (_case, selectedModel, models, name, count) => {
    const { view } = setup({ selectedModel, models });
    expect(view.container.querySelector(".composer-picker-name")!.textContent).toBe(name);
    fireEvent.click(view.container.querySelector(".composer-picker")!);
    expect(view.getByText(`Downloaded Models (${count})`)).toBeTruthy();
    const rows = view.container.querySelectorAll(".composer-model");
    expect(rows[0]!.querySelector(".composer-model-name")!.textContent).toBe(name);
    expect(rows[0]!.querySelector(".composer-model-check")).not.toBeNull();
  });

  it("keeps the two menus independent; each closes only through its own controls", () => {
    const { props, view } = setup();
    const options = view.getByTitle("Attach or options");
    const picker = view.container.querySelector(".composer-picker")!;
    fireEvent.click(options);
    fireEvent.click(picker);
    fireEvent.click(view.container);
    expect(view.getByText("Manage Models")).toBeTruthy();
    expect(view.getByText("Download more models...")).toBeTruthy();

    fireEvent.click(view.getByText("Manage Models"));
    expect(props.onOpenModels).toHaveBeenCalledTimes(1);
    expect(view.queryByText("Manage Models")).toBeNull();
    expect(view.getByText("Download more models...")).toBeTruthy();

    fireEvent.click(view.getByText("Download more models..."));
    expect(props.onOpenModels).toHaveBeenCalledTimes(2);
    expect(view.queryByText("Download more models...")).toBeNull();

    fireEvent.click(options);
    fireEvent.click(options);
    expect(view.queryByText("Manage Models")).toBeNull();
  });
});
