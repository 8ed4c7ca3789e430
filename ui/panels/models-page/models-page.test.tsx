import { describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { createModelsSlice } from "../../core/controller/models-slice";
import { createMemorySlice, STARTING_SNAPSHOT } from "../../core/controller/memory-slice";
import { ModelsPage, type ModelsPageProps } from "./models-page";
import { callsOf, fakeHost, fakeTimers, settle, stubClipboard, usePanelTestHooks } from "../../test/panel-test-helpers";

function renderPage(
  selectedModel = "gemma-2b",
  models = createModelsSlice(),
  memory = createMemorySlice(),
  start?: ModelsPageProps["start"],
) {
  const props = {
    selectedModel,
    onChatWithModel: vi.fn(async () => {}),
    onBackToChat: vi.fn(),
  };
  const view = render(<ModelsPage models={models} memory={memory} start={start} {...props} />);
  return { ...view, props, models };
}

const cards = () => Array.from(document.querySelectorAll<HTMLElement>("article.models-card"));
const cardOf = (name: string) => {
  const card = cards().find((c) => c.querySelector("h3")?.textContent === name);
  if (!card) throw new Error(`no card ${name}`);
  return card;
};
const installed = () =>
  cards()
    .filter((c) => within(c).queryByText("Installed"))
    .map((c) => c.querySelector("h3")?.textContent);

const openSpy = usePanelTestHooks();

describe("models page in a plain browser", () => {
  it("shows the twelve catalog cards with only the default model installed", async () => {
    renderPage();
    await settle();
    expect(cards()).toHaveLength(12);
    expect(installed()).toEqual(["Gemma 2 2B Instruct"]);
    expect(within(cardOf("Gemma 2 2B Instruct")).getByText("1.6 GB")).toBeTruthy();
    expect(screen.getByTestId("models-folder").textContent).toBe("~/.orvane/models");
    expect(screen.getByText("All (12)")).toBeTruthy();
  });

  it("runs a CLI pull through its lines and frees the button after the later refresh", async () => {
    fakeTimers();
    renderPage();
    await settle();
    const card = cardOf("Mistral 7B Instruct v0.3");
    fireEvent.click(within(card).getByText("CLI Pull"));
    await settle();
    const button = within(card).getByText("Pulling...") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(card.querySelector(".models-status")?.textContent).toBe("Pull command sent.");

    await vi.advanceTimersByTimeAsync(5999);
    await settle();
    expect(within(card).queryByText("Pulling...")).toBeTruthy();

    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect((within(card).getByText("CLI Pull") as HTMLButtonElement).disabled).toBe(false);
    expect(card.querySelector(".models-status")?.textContent).toBe("Pull command sent.");
  });

  it("finds models by name or description whatever the letter case", async () => {
    renderPage();
    await settle();
    fireEvent.input(screen.getByPlaceholderText("Search models..."), { target: { value: "QWEN" } });
    expect(cards().map((c) => c.querySelector("h3")?.textContent)).toEqual([
      "Qwen 2.5 7B Instruct",
      "DeepSeek R1 Distill Qwen 1.5B",
      "Qwen 2.5 0.5B Instruct",
    ]);
    fireEvent.click(screen.getByText("Ultra-Light (<1GB)"));
    expect(cards().map((c) => c.querySelector("h3")?.textContent)).toEqual(["Qwen 2.5 0.5B Instruct"]);
    expect(screen.getByText("All (12)")).toBeTruthy();
  });
});

describe("models page and this computer's memory", () => {
  const fits = () =>
    Object.fromEntries(
      cards()
        .map((c) => [c.dataset.modelId, c.querySelector(".models-badge-fit")?.textContent])
        .filter(([, fit]) => fit !== undefined),
    );

  it("says which models fit only with pooled memory and which are too large, and judges nothing before the host's figures", async () => {
    const memory = createMemorySlice();
    memory.lend(1024 ** 3);
    renderPage("gemma-2b", createModelsSlice(), memory);
    await settle();
    expect(fits()).toEqual({});

    // 4 GiB free here, 1 GiB lent (5.37 GB). With the engine's smallest
    // context: Qwen 7B needs 4.7 GiB and 2048 x 56 KiB (5.16 GB), Mistral 7B
    // 4.4 GiB and 2048 x 128 KiB (4.99 GB): both fit with the pool; Llama 8B
    // (5.53 GB) does not.
    memory.store.set({ snapshot: { ...STARTING_SNAPSHOT, total_ram_mb: 16384, used_ram_mb: 12288 }, measured: true });
    await settle();
    expect(fits()).toEqual({
      "llama-3.1-8b": "Larger than this computer's free memory",
      "deepseek-r1-8b": "Larger than this computer's free memory",
      "qwen-2.5-7b": "Fits with pooled memory",
      "mistral-7b": "Fits with pooled memory",
      "gemma-2-9b": "Larger than this computer's free memory",
    });

    memory.lend(null);
    await settle();
    expect(new Set(Object.values(fits()))).toEqual(new Set(["Larger than this computer's free memory"]));
    expect(Object.keys(fits())).toHaveLength(5);
  });

  it("counts the context as the settings choose it: 8 bits fit a context that 16 do not", async () => {
    const memory = createMemorySlice();
    memory.lend(1024 ** 3);
    memory.store.set({ snapshot: { ...STARTING_SNAPSHOT, total_ram_mb: 16384, used_ram_mb: 12288 }, measured: true });
    const start = { contextWindow: 8192, contextMemory: "full", device: null, gpuLayers: null } as const;
    // Qwen 7B with 8192 tokens: 5.52 GB in 16 bits, 5.30 GB in 8.
    renderPage("gemma-2b", createModelsSlice(), memory, start);
    await settle();
    expect(fits()["qwen-2.5-7b"]).toBe("Larger than this computer's free memory");
    cleanup();
    renderPage("gemma-2b", createModelsSlice(), memory, { ...start, contextMemory: "compact" });
    await settle();
    expect(fits()["qwen-2.5-7b"]).toBe("Fits with pooled memory");
  });

  it("says where each model will run on the GPU the settings choose, and judges the computer's memory for the rest", async () => {
    const gib = 1024 ** 3;
    const gpu = { name: "Radeon RX 7600", total_bytes: 8 * gib, free_bytes: 6 * gib };
    const places = () =>
      Object.fromEntries(cards().map((c) => [c.dataset.modelId, c.querySelector(".models-badge-place")?.textContent ?? null]));
    const cases = [
      // 6 GiB free less the engine's 1 GiB margin: Qwen 7B (5.16 GB) fits
      // whole, Llama 8B (5.53 GB) and Gemma 9B (6.61 GB) in part.
      {
        gpus: [gpu],
        start: {},
        rest: true,
        expect: { "qwen-2.5-7b": "On the GPU", "llama-3.1-8b": "Partly on the GPU", "gemma-2-9b": "Partly on the GPU", "gemma-2b": "On the GPU" },
      },
      { gpus: [gpu], start: { device: "cpu" }, expect: { "qwen-2.5-7b": "On the processor", "gemma-2b": "On the processor" } },
      { gpus: [gpu], start: { gpuLayers: 0 }, expect: { "qwen-2.5-7b": "On the processor" } },
      { gpus: [gpu], start: { gpuLayers: 12 }, expect: { "qwen-2.5-7b": "Partly on the GPU", "gemma-2b": "Partly on the GPU" } },
      { gpus: [gpu], start: { gpuLayers: 40 }, expect: { "qwen-2.5-7b": "On the GPU", "gemma-2-9b": "Partly on the GPU" } },
      { gpus: [gpu], start: { device: "Arc A380" }, expect: { "qwen-2.5-7b": "On the processor" } },
      { gpus: [{ ...gpu, free_bytes: 1.05 * gib }], start: {}, expect: { "qwen-2.5-7b": "On the processor" } },
      { gpus: [], start: {}, expect: { "qwen-2.5-7b": "On the processor" } },
      { gpus: null, start: {}, expect: { "qwen-2.5-7b": null, "gemma-2b": null } },
    ] as const;
    for (const c of cases) {
      const memory = createMemorySlice();
      memory.store.set({ snapshot: { ...STARTING_SNAPSHOT, total_ram_mb: 16384, used_ram_mb: 12288 }, measured: true });
      memory.store.set({ gpus: c.gpus === null ? null : [...c.gpus] });
      renderPage("gemma-2b", createModelsSlice(), memory, {
        contextWindow: null,
        contextMemory: "full",
        device: null,
        gpuLayers: null,
        ...c.start,
      });
      await settle();
      expect(places(), JSON.stringify(c.start)).toMatchObject(c.expect);
      if ("rest" in c) {
        // What the GPU holds is not asked of the computer: Gemma 9B's
        // 6.61 GB leave 1.24 GB for its 4 GiB; a whole model asks nothing.
        expect(fits()["gemma-2-9b"]).toBeUndefined();
        expect(fits()["qwen-2.5-7b"]).toBeUndefined();
      }
      cleanup();
    }
  });
});

describe("models page with the host's listing", () => {
  const gemmaFile = "gemma-2-2b-it-Q4_K_M.gguf";
  const llamaFile = "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf";
  const row = (id: string, filename: string, installed: boolean, size: string) => ({
    id,
    name: id,
    size,
    parameters: "x",
    description: "x",
    installed,
    filename,
    download_url: null,
  });

  it.each([
    {
      case: "a default model reported missing still counts as installed",
      listing: [row("gemma-2b", gemmaFile, false, "1.6 GB")],
      installed: ["Gemma 2 2B Instruct"],
      sizes: { "Gemma 2 2B Instruct": "1.6 GB" },
    },
    {
      case: "a row matching by file name alone updates that entry, an empty size keeps the entry's",
      listing: [row("renamed", llamaFile, true, "4.8 GB"), row("gemma-2b", gemmaFile, true, "")],
      installed: ["Llama 3.1 8B Instruct", "Gemma 2 2B Instruct"],
      sizes: { "Llama 3.1 8B Instruct": "4.8 GB", "Gemma 2 2B Instruct": "1.6 GB" },
    },
    {
      case: "a row matching nothing is not shown",
      listing: [row("my-own", "my-own.gguf", true, "12 MB"), row("qwen-2.5-0.5b", "x.gguf", true, "391 MB")],
      installed: ["Gemma 2 2B Instruct", "Qwen 2.5 0.5B Instruct"],
      sizes: { "Qwen 2.5 0.5B Instruct": "391 MB" },
    },
    {
      case: "an empty listing falls back as in a plain browser",
      listing: [],
      installed: ["Gemma 2 2B Instruct"],
      sizes: { "Gemma 2 2B Instruct": "1.6 GB" },
    },
  ])("$case", async ({ listing, installed: expected, sizes }) => {
    fakeHost({ list_offline_models: () => listing, get_models_directory: () => "/home/u/.orvane/models" });
    renderPage();
    await settle();
    expect(cards()).toHaveLength(12);
    expect(installed()).toEqual(expected);
    for (const [name, size] of Object.entries(sizes)) {
      expect(within(cardOf(name)).getByText(size)).toBeTruthy();
    }
    expect(screen.getByTestId("models-folder").textContent).toBe("/home/u/.orvane/models");
  });

  it("falls back when the listing fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fakeHost({ get_models_directory: () => "/home/u/.orvane/models" });
    renderPage();
    await settle();
    expect(installed()).toEqual(["Gemma 2 2B Instruct"]);
    expect(screen.getByTestId("models-folder").textContent).toBe("~/.orvane/models");
  });

  // The engine's record of a pull, as pull_status hands it on, scripted per poll.
  // `started`: the pull already runs when the page opens.
  function scriptedPull(records: unknown[], started = false) {
    let onDisk = false;
    const queue = [...records];
    const invoke = fakeHost({
      list_offline_models: () => [row("phi-3.5-mini", "Phi-3.5-mini-instruct-Q4_K_M.gguf", onDisk, onDisk ? "2.3 GB" : "2.2 GB")],
      get_models_directory: () => "/m",
      pull_model: () => {
        started = true;
        return "Pull initiated for phi-3.5-mini";
      },
      pull_status: ({ model }) => {
        if (model !== "phi-3.5-mini" || !started || !queue.length) return null;
        const next = queue.shift() as { state?: string } | null;
        if (next?.state === "done") onDisk = true;
        return next;
      },
    });
    return { invoke, pending: () => queue.length };
  }
  const MiB = 1048576;
  const running = (received: number, total: number | null) => ({
    model: "phi-3.5-mini",
    state: "running",
    received,
    total,
    error: null,
  });
  const statusLine = (card: HTMLElement) => card.querySelector(".models-status")?.textContent;

  it("follows a pull through the host until its file lands, then stops asking", async () => {
    fakeTimers();
    const { invoke } = scriptedPull([
      null,
      running(0, null),
      running(512 * MiB, 2253 * MiB),
      running(2253 * MiB, 2253 * MiB),
      { model: "phi-3.5-mini", state: "done", received: 2253 * MiB, total: 2253 * MiB, error: null },
    ]);
    renderPage();
    await settle();
    const card = () => cardOf("Phi 3.5 Mini Instruct");
    fireEvent.click(within(card()).getByText("CLI Pull"));
    await settle();
    expect(callsOf(invoke, "pull_model")).toEqual([{ model: "phi-3.5-mini" }]);
    expect(statusLine(card())).toBe("Downloading model via CLI in background...");

    const lines: (string | undefined)[] = [];
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(1000);
      await settle();
      lines.push(statusLine(card()));
      expect(within(card()).getByText("Pulling...")).toBeTruthy();
    }
    expect(lines).toEqual([
      "Downloading model via CLI in background...",
      "Downloading model via CLI: 0 MB",
      "Downloading model via CLI: 22% (512 MB of 2.2 GB)",
      "Downloading model via CLI: 100% (2.2 GB of 2.2 GB)",
    ]);
    expect(card().querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow")).toBe("100");

    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(within(card()).getByText("Installed")).toBeTruthy();
    expect(within(card()).getByText("2.3 GB")).toBeTruthy();
    expect(within(card()).getByText("Chat with Model")).toBeTruthy();
    expect(statusLine(card())).toBe("Pulled into the models folder.");

    const asked = callsOf(invoke, "pull_status").length;
    await vi.advanceTimersByTimeAsync(10000);
    expect(callsOf(invoke, "pull_status")).toHaveLength(asked);
  });

  it.each([
    {
      case: "the engine's reason for a failed pull",
      records: [running(10 * MiB, 100 * MiB), { state: "failed", error: "cannot download phi-3.5-mini: HTTP 404" }],
      waitMs: 2000,
      line: "Error: cannot download phi-3.5-mini: HTTP 404",
    },
    {
      case: "a pull whose file never shows up, with no record to tell why",
      records: [],
      // Only the clock jumps: a poll every second for hours is not needed to show it.
      jumpMs: 4 * 3600_000,
      waitMs: 1000,
      line: "The engine gave no word of this download; refresh the list to see whether it landed.",
    },
  ])("shows $case and frees the button", async ({ records, waitMs, line, ...rest }) => {
    fakeTimers();
    const { invoke } = scriptedPull(records);
    renderPage();
    await settle();
    fireEvent.click(within(cardOf("Phi 3.5 Mini Instruct")).getByText("CLI Pull"));
    await settle();
    if (rest.jumpMs) vi.setSystemTime(Date.now() + rest.jumpMs);
    await vi.advanceTimersByTimeAsync(waitMs);
    await settle();
    const card = cardOf("Phi 3.5 Mini Instruct");
    expect(statusLine(card)).toBe(line);
    expect((within(card).getByText("CLI Pull") as HTMLButtonElement).disabled).toBe(false);
    expect(within(card).getByText("Ready to Download")).toBeTruthy();
    const asked = callsOf(invoke, "pull_status").length;
    await vi.advanceTimersByTimeAsync(10000);
    expect(callsOf(invoke, "pull_status")).toHaveLength(asked);
  });

  it("follows a pull the engine keeps no record of by listing the folder, and shows it installed when its file is there", async () => {
    fakeTimers();
    let listings = 0;
    const invoke = fakeHost({
      // On disk from the fourth listing on: well past the 30 s a record once had to appear in.
      list_offline_models: () => [row("phi-3.5-mini", "Phi-3.5-mini-instruct-Q4_K_M.gguf", ++listings > 3, "2.3 GB")],
      get_models_directory: () => "/m",
      pull_model: () => "Pull initiated for phi-3.5-mini",
      pull_status: () => null,
    });
    renderPage();
    await settle();
    const card = () => cardOf("Phi 3.5 Mini Instruct");
    fireEvent.click(within(card()).getByText("CLI Pull"));
    await settle();
    for (let waited = 0; listings <= 3; waited += 1000) {
      expect(waited).toBeLessThan(60_000);
      expect(statusLine(card())).toBe("Downloading model via CLI in background...");
      expect(within(card()).getByText("Pulling...")).toBeTruthy();
      // Under way, with no figure.
      const bar = card().querySelector('[role="progressbar"]');
      expect(bar?.getAttribute("aria-valuenow")).toBeNull();
      await vi.advanceTimersByTimeAsync(1000);
      await settle();
    }
    expect(within(card()).getByText("Installed")).toBeTruthy();
    expect(statusLine(card())).toBe("Pulled into the models folder.");
    expect(card().querySelector('[role="progressbar"]')).toBeNull();
    const asked = callsOf(invoke, "pull_status").length;
    await vi.advanceTimersByTimeAsync(10000);
    expect(callsOf(invoke, "pull_status")).toHaveLength(asked);
  });

  it("picks up a pull still running from an earlier visit", async () => {
    fakeTimers();
    scriptedPull([running(50 * MiB, 100 * MiB), running(75 * MiB, 100 * MiB)], true);
    renderPage();
    await settle();
    const card = () => cardOf("Phi 3.5 Mini Instruct");
    expect(statusLine(card())).toBe("Downloading model via CLI: 50% (50 MB of 100 MB)");
    expect(within(card()).getByText("Pulling...")).toBeTruthy();
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(statusLine(card())).toBe("Downloading model via CLI: 75% (75 MB of 100 MB)");
  });

  it("stops asking about a pull when the page is left, and follows it again on the next visit", async () => {
    fakeTimers();
    const { invoke } = scriptedPull([running(10 * MiB, 100 * MiB), running(20 * MiB, 100 * MiB), running(30 * MiB, 100 * MiB)]);
    const first = renderPage();
    await settle();
    fireEvent.click(within(cardOf("Phi 3.5 Mini Instruct")).getByText("CLI Pull"));
    await settle();
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    first.unmount();
    const asked = callsOf(invoke, "pull_status").length;
    await vi.advanceTimersByTimeAsync(10000);
    expect(callsOf(invoke, "pull_status")).toHaveLength(asked);

    renderPage("gemma-2b", first.models);
    await settle();
    expect(statusLine(cardOf("Phi 3.5 Mini Instruct"))).toBe("Downloading model via CLI: 20% (20 MB of 100 MB)");
  });

  it("shows the host's refusal of a pull at once and schedules no refresh", async () => {
    fakeTimers();
    const invoke = fakeHost({
      list_offline_models: () => [],
      get_models_directory: () => "/m",
      pull_model: () => {
        throw "orvane.exe binary not found";
      },
    });
    renderPage();
    await settle();
    const card = cardOf("Mistral 7B Instruct v0.3");
    fireEvent.click(within(card).getByText("CLI Pull"));
    await settle();
    expect(card.querySelector(".models-status")?.textContent).toBe("Error: orvane.exe binary not found");
    expect((within(card).getByText("CLI Pull") as HTMLButtonElement).disabled).toBe(false);
    await vi.advanceTimersByTimeAsync(10000);
    expect(callsOf(invoke, "list_offline_models")).toHaveLength(1);
  });

  it("opens the models folder through the host and only logs a failure", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const invoke = fakeHost({
      list_offline_models: () => [],
      get_models_directory: () => "/m",
      open_models_folder: () => {
        throw "no file manager";
      },
    });
    renderPage();
    await settle();
    fireEvent.click(screen.getByText("Open Folder"));
    await settle();
    expect(callsOf(invoke, "open_models_folder")).toHaveLength(1);
    expect(logged).toHaveBeenCalledWith("Failed to open folder:", "no file manager");
  });
});

describe("models page actions", () => {
  function addLink(name: string, link: string, size = "") {
    fireEvent.click(screen.getByText("Add Model Link"));
    fireEvent.input(screen.getByPlaceholderText("Model Name (e.g., Llama 3 8B Custom)"), { target: { value: name } });
    fireEvent.input(screen.getByPlaceholderText("Size (e.g., 4.5 GB / ~6GB RAM)"), { target: { value: size } });
    fireEvent.input(screen.getByPlaceholderText(/^Direct Hugging Face \.gguf download link \(https:\/\//), {
      target: { value: link },
    });
    fireEvent.submit(screen.getByText("Download Model into ~/.orvane/models").closest("form")!);
  }

  it("puts a model added by link first, counts it, opens its link, and forgets it on the next visit", async () => {
    const first = renderPage();
    await settle();
    fireEvent.click(screen.getByText("Compact (1B-3B)"));
    fireEvent.input(screen.getByPlaceholderText("Search models..."), { target: { value: "nothing like this" } });
    addLink("My  Model", "https://example.org/files/");
    expect(screen.getByText("All (13)")).toBeTruthy();
    expect(screen.queryByText("Close")).toBeNull();
    expect(openSpy()).toHaveBeenCalledWith("https://example.org/files/", "_blank", expect.any(String));

    fireEvent.input(screen.getByPlaceholderText("Search models..."), { target: { value: "" } });
    fireEvent.click(screen.getByText("PC Heavy (7B-9B)"));
    const added = cards()[0]!;
    expect(added.querySelector("h3")?.textContent).toBe("My  Model");
    expect(within(added).getByText("Ready to Download")).toBeTruthy();
    expect(within(added).getByText("Custom GGUF")).toBeTruthy();
    expect(within(added).getByText("Custom params")).toBeTruthy();
    expect(within(added).getByText("Custom")).toBeTruthy();
    expect(within(added).getByText("my-model.gguf")).toBeTruthy();
    expect(within(added).getByText("User-imported model: my-model.gguf")).toBeTruthy();

    first.unmount();
    renderPage("gemma-2b", first.models);
    await settle();
    expect(screen.getByText("All (12)")).toBeTruthy();
  });

  it.each([
    { case: "a name of spaces only", name: "   ", link: "https://example.org/a.gguf" },
    { case: "a link the system opener must not get", name: "Model", link: "javascript:alert(1)" },
  ])("adds nothing for $case", async ({ name, link }) => {
    renderPage();
    await settle();
    addLink(name, link);
    expect(screen.getByText("All (12)")).toBeTruthy();
    expect(openSpy()).not.toHaveBeenCalled();
  });

  it("keeps one copy mark, cleared by whichever timer fires first", async () => {
    fakeTimers();
    const writeText = stubClipboard();
    renderPage();
    await settle();
    const llama = cardOf("Llama 3.1 8B Instruct");
    const mistral = cardOf("Mistral 7B Instruct v0.3");
    fireEvent.click(within(llama).getByText("Copy Link"));
    await vi.advanceTimersByTimeAsync(1000);
    fireEvent.click(within(mistral).getByText("Copy Link"));
    expect(within(llama).queryByText("Copied")).toBeNull();
    expect(within(mistral).getByText("Copied")).toBeTruthy();
    await vi.advanceTimersByTimeAsync(999);
    expect(within(mistral).getByText("Copied")).toBeTruthy();
    await vi.advanceTimersByTimeAsync(1);
    expect(within(mistral).queryByText("Copied")).toBeNull();
    expect(writeText.mock.calls.map(([text]) => text.split("/").pop())).toEqual([
      "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf",
      "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf",
    ]);
  });

  it.each([
    { case: "has begun", begun: async () => {} },
    { case: "failed", begun: async () => Promise.reject(new Error("gave up")) },
  ])("chooses a model and returns to the chat once its switch $case", async ({ begun }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const order: string[] = [];
    const props = {
      selectedModel: "gemma-2b",
      onChatWithModel: vi.fn(async (id: string) => {
        order.push(`choose ${id}`);
        await begun();
        order.push("begun");
      }),
      onBackToChat: vi.fn(() => void order.push("back")),
    };
    fakeHost({ list_offline_models: () => [{ id: "phi-3.5-mini", installed: true, size: "" }], get_models_directory: () => "/m" });
    render(<ModelsPage models={createModelsSlice()} {...props} />);
    await settle();
    const active = cardOf("Gemma 2 2B Instruct");
    expect(within(active).getByText("Active")).toBeTruthy();
    expect(within(active).getByText("Continue Chat")).toBeTruthy();
    fireEvent.click(within(cardOf("Phi 3.5 Mini Instruct")).getByText("Chat with Model"));
    await settle();
    expect(order.filter((o) => o !== "begun")).toEqual(["choose phi-3.5-mini", "back"]);
  });

  it("says on the chosen model's card that its switch waits for the answer being written", async () => {
    fakeHost({ list_offline_models: () => [], get_models_directory: () => "/m" });
    render(<ModelsPage models={createModelsSlice()} selectedModel="phi-3.5-mini" onChatWithModel={vi.fn()} onBackToChat={vi.fn()} switchWaiting="phi-3.5-mini" />);
    await settle();
    expect(cardOf("Phi 3.5 Mini Instruct").querySelector(".models-status")?.textContent).toBe(
      "Switching to this model once the answer being written has ended...",
    );
  });
});
