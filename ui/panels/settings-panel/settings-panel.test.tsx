import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { SettingsPanel as Panel, type SettingsPanelProps } from "./settings-panel";
import { DEFAULT_SETTINGS, startArgs, type ChatSettings, type StartArgs } from "../../core/controller/chat-settings";
import { createMemorySlice } from "../../core/controller/memory-slice";
import { links, supportAddress } from "./links";
import { createWorkersSlice } from "../../core/controller/workers-slice";
import { callsOf, fakeHost, fakeTimers, settle, stubClipboard, usePanelTestHooks } from "../../test/panel-test-helpers";

type ShellProps = Omit<SettingsPanelProps, "settings" | "onChangeSettings" | "engineStartedWith"> &
  Partial<Pick<SettingsPanelProps, "engineStartedWith">> & { onSettings?: (s: ChatSettings) => void };

// The panel as the controller drives it: the settings and the accent colour
// it changes come back to it.
function SettingsPanel({ onSettings, engineStartedWith = null, ...p }: ShellProps) {
  const [settings, setSettings] = useState(DEFAULT_SETTINGS);
  const [accent, setAccent] = useState(p.accentColor);
  const selectAccent = (color: string) => {
    p.onSelectAccent?.(color);
    setAccent(color);
  };
  const change = (c: Partial<ChatSettings>) =>
    setSettings((s) => {
      const next = { ...s, ...c };
      onSettings?.(next);
      return next;
    });
  return (
    <Panel
      {...p}
      accentColor={accent}
      onSelectAccent={selectAccent}
      settings={settings}
      onChangeSettings={change}
      engineStartedWith={engineStartedWith}
    />
  );
}

function props(overrides: Partial<ShellProps> = {}): ShellProps {
  return {
    isOpen: true,
    onClose: vi.fn(),
    theme: "light",
    onToggleTheme: vi.fn(),
    onOpenModels: vi.fn(),
    accentColor: "#10b981",
    onSelectAccent: vi.fn(),
    ...overrides,
  };
}

function preferDark(dark: boolean) {
  vi.spyOn(window, "matchMedia").mockImplementation(
    (query: string) => ({ matches: dark && query === "(prefers-color-scheme: dark)", media: query }) as MediaQueryList,
  );
}

const rowValue = (label: string) =>
  screen.getByText(label).closest("button")!.querySelector(".settings-row-end")!.textContent;
const title = () => document.querySelector(".settings-title")?.textContent;
const slider = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

const openSpy = usePanelTestHooks();
beforeEach(() => {
  localStorage.clear();
  document.documentElement.style.removeProperty("--accent-color");
});
afterEach(() => {
  delete (navigator as { share?: unknown }).share;
});

describe("settings panel pages", () => {
  it("shows nothing while closed and the main page whenever it opens again", async () => {
    const p = props({ isOpen: false });
    const { rerender } = render(<SettingsPanel {...p} />);
    expect(document.querySelector(".settings-card")).toBeNull();
    rerender(<SettingsPanel {...p} isOpen />);
    expect(title()).toBe("Settings");
    fireEvent.click(screen.getByText("Inference settings"));
    expect(title()).toBe("Inference settings");
    fireEvent.click(screen.getByLabelText("Close"));
    expect(p.onClose).toHaveBeenCalledTimes(1);
    rerender(<SettingsPanel {...p} isOpen={false} />);
    rerender(<SettingsPanel {...p} isOpen />);
    expect(title()).toBe("Settings");
  });

  it("ignores backdrop clicks and Escape", () => {
    const p = props();
    render(<SettingsPanel {...p} />);
    fireEvent.click(document.querySelector(".settings-backdrop")!);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(p.onClose).not.toHaveBeenCalled();
    expect(title()).toBe("Settings");
  });

  it("closes before showing the models page", () => {
    const order: string[] = [];
    render(
      <SettingsPanel
        {...props({ onClose: () => void order.push("close"), onOpenModels: () => void order.push("models") })}
      />,
    );
    fireEvent.click(screen.getByText("Local models"));
    expect(order).toEqual(["close", "models"]);
  });

  it("switches notifications", () => {
    render(<SettingsPanel {...props()} />);
    expect(rowValue("Notifications")).toBe("On");
    fireEvent.click(screen.getByText("Notifications"));
    expect(rowValue("Notifications")).toBe("Off");
  });
});

describe("theme mode and accent colour", () => {
  it("reads System default on a first start even when the system prefers dark", () => {
    preferDark(true);
    const p = props();
    render(<SettingsPanel {...p} />);
    expect(rowValue("Theme")).toBe("System default");
    expect(p.onToggleTheme).not.toHaveBeenCalled();
  });

  it.each([
    { choice: "System default", mode: "system", theme: "light", systemDark: true, toggles: 1 },
    { choice: "System default", mode: "system", theme: "dark", systemDark: false, toggles: 1 },
    { choice: "System default", mode: "system", theme: "dark", systemDark: true, toggles: 0 },
    { choice: "Dark", mode: "dark", theme: "light", systemDark: false, toggles: 1 },
    { choice: "Dark", mode: "dark", theme: "dark", systemDark: false, toggles: 0 },
    { choice: "Light", mode: "light", theme: "light", systemDark: true, toggles: 0 },
    { choice: "Light", mode: "light", theme: "dark", systemDark: true, toggles: 1 },
  ] as const)(
    "choosing $choice with the $theme theme (system dark: $systemDark) toggles $toggles time(s)",
    ({ choice, mode, theme, systemDark, toggles }) => {
      preferDark(systemDark);
      const p = props({ theme });
      render(<SettingsPanel {...p} />);
      fireEvent.click(screen.getByText("Theme"));
      fireEvent.click(screen.getByText(choice, { selector: ".settings-row-label" }));
      expect(p.onToggleTheme).toHaveBeenCalledTimes(toggles);
      expect(localStorage.getItem("orvane-theme-mode")).toBe(mode);
      fireEvent.click(screen.getByText("Done"));
      expect(rowValue("Theme")).toBe(choice);
    },
  );

  // Applying and storing it is the controller's (see panels-in-app).
  it("hands the chosen accent colour to the controller and shows the one it holds", () => {
    const p = props();
    render(<SettingsPanel {...p} />);
    fireEvent.click(screen.getByText("Theme"));
    fireEvent.click(screen.getByTitle("Purple"));
    expect(p.onSelectAccent).toHaveBeenCalledWith("#a855f7");
    const pressed = Array.from(document.querySelectorAll(".settings-swatch[aria-pressed='true']"));
    expect(pressed.map((s) => s.getAttribute("title"))).toEqual(["Purple"]);
  });

  it.each([
    { stored: null, prop: "#06b6d4", shown: "Cyan" },
    { stored: "not a colour", prop: "#3b82f6", shown: "Blue" },
  ])("shows the controller's accent whatever storage holds ($stored)", ({ stored, prop, shown }) => {
    if (stored !== null) localStorage.setItem("orvane-accent-color", stored);
    render(<SettingsPanel {...props({ accentColor: prop })} />);
    fireEvent.click(screen.getByText("Theme"));
    const pressed = Array.from(document.querySelectorAll(".settings-swatch[aria-pressed='true']"));
    expect(pressed.map((s) => s.getAttribute("title"))).toEqual([shown]);
  });
});

describe("inference page", () => {
  it("starts with the engine's own choices, and hands every change on", () => {
    const onSettings = vi.fn();
    render(<SettingsPanel {...props({ onSettings })} />);
    fireEvent.click(screen.getByText("Inference settings"));
    const group = (name: string) => within(screen.getByRole("group", { name }));
    expect(group("Context Window (Tokens)").getByRole("button", { name: "Auto", pressed: true })).toBeTruthy();
    expect(group("Context memory").getByRole("button", { name: "Full precision", pressed: true })).toBeTruthy();
    expect(group("Processor").getByRole("button", { name: "Auto", pressed: true })).toBeTruthy();
    expect(screen.getByTestId("gpu-layers-value").textContent).toBe("Auto");
    expect(slider("CPU Threads").max).toBe("16");
    expect(screen.getByTestId("threads-value").textContent).toBe("Auto");
    expect(screen.getByTestId("temperature-value").textContent).toBe("0.70");
    expect(screen.getByTestId("max-tokens-value").textContent).toBe("2048");
    expect(screen.getByTestId("settings-folder").textContent).toBe("~/.orvane/models");
    fireEvent.input(slider("Temperature"), { target: { value: "1.05" } });
    fireEvent.input(slider("Answer Length (Tokens)"), { target: { value: "512" } });
    fireEvent.input(screen.getByLabelText("System prompt"), { target: { value: "Be brief." } });
    expect(screen.getByTestId("temperature-value").textContent).toBe("1.05");
    expect(onSettings).toHaveBeenLastCalledWith({ ...DEFAULT_SETTINGS, temperature: 1.05, maxTokens: 512, systemPrompt: "Be brief." });
  });

  it("says when the context window or threads wait for the engine's next start", () => {
    const p = props({ engineStartedWith: { ctx_size: 8192 } });
    render(<SettingsPanel {...p} />);
    fireEvent.click(screen.getByText("Inference settings"));
    const note = () =>
      screen.queryByText("The engine takes the context window, threads, context memory and processor when it next starts.");
    expect(note()).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "8192" }));
    expect(note()).toBeNull();
    fireEvent.input(slider("CPU Threads"), { target: { value: "3" } });
    expect(screen.getByTestId("threads-value").textContent).toBe("3 cores");
    expect(note()).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Let the engine choose the threads" }));
    expect(screen.getByTestId("threads-value").textContent).toBe("Auto");
    expect(note()).toBeNull();
  });

  it("offers the GPUs the host lists, the processor alone, 8-bit context and a layer count, each waiting for the next start", async () => {
    const memory = createMemorySlice();
    const onSettings = vi.fn();
    const started: StartArgs = {};
    render(<SettingsPanel {...props({ memory, onSettings, engineStartedWith: started })} />);
    fireEvent.click(screen.getByText("Inference settings"));
    const processor = () => within(screen.getByRole("group", { name: "Processor" }));
    const choices = () => processor().getAllByRole("button").map((b) => b.textContent);
    // Before the host has said: Auto and the processor alone.
    expect(choices()).toEqual(["Auto", "Processor only"]);
    memory.store.set({ gpus: [{ name: "Radeon RX 7600", total_bytes: 8e9, free_bytes: 7e9 }] });
    await settle();
    expect(choices()).toEqual(["Auto", "Radeon RX 7600", "Processor only"]);
    const note = () => screen.queryByText(/^The engine takes the context window, threads, context memory and processor/);
    expect(note()).toBeNull();

    fireEvent.click(processor().getByRole("button", { name: "Radeon RX 7600" }));
    fireEvent.click(screen.getByRole("button", { name: "Compact (8-bit)" }));
    fireEvent.input(slider("GPU Layers"), { target: { value: "20" } });
    expect(screen.getByTestId("gpu-layers-value").textContent).toBe("20 layers");
    const chosen = onSettings.mock.lastCall![0] as ChatSettings;
    expect(chosen).toMatchObject({ device: "Radeon RX 7600", contextMemory: "compact", gpuLayers: 20 });
    expect(startArgs(chosen)).toEqual({ device: "Radeon RX 7600", context_memory: "compact", gpu_layers: 20 });
    expect(note()).not.toBeNull();

    // A GPU chosen earlier stays offered, said missing, when the host no longer lists it.
    memory.store.set({ gpus: [] });
    await settle();
    expect(choices()).toEqual(["Auto", "Radeon RX 7600 (not found)", "Processor only"]);
    fireEvent.click(processor().getByRole("button", { name: "Processor only" }));
    fireEvent.click(screen.getByRole("button", { name: "Full precision" }));
    fireEvent.click(screen.getByRole("button", { name: "Let the engine choose the GPU layers" }));
    expect(startArgs(onSettings.mock.lastCall![0] as ChatSettings)).toEqual({ device: "cpu" });
    expect(choices()).toEqual(["Auto", "Processor only"]);
  });

  it.each([
    { cpu: 8, proposed: "4", max: "8" },
    { cpu: 7, proposed: "3", max: "7" },
    { cpu: 3, proposed: "2", max: "3" },
    { cpu: 1, proposed: "1", max: "1" },
    { cpu: 0, proposed: "4", max: "16" },
  ])("on each opening, $cpu processors put the slider at $proposed of at most $max", async ({ cpu, proposed, max }) => {
    const invoke = fakeHost({
      get_models_directory: () => "/home/u/.orvane/models",
      get_system_ram: () => ({ used_ram_mb: 1, total_ram_mb: 2, cpu_count: cpu }),
    });
    const p = props();
    const { rerender } = render(<SettingsPanel {...p} />);
    await settle();
    rerender(<SettingsPanel {...p} isOpen={false} />);
    rerender(<SettingsPanel {...p} isOpen />);
    await settle();
    fireEvent.click(screen.getByText("Inference settings"));
    expect(slider("CPU Threads").value).toBe(proposed);
    expect(slider("CPU Threads").max).toBe(max);
    expect(screen.getByTestId("settings-folder").textContent).toBe("/home/u/.orvane/models");
    expect(callsOf(invoke, "get_system_ram")).toHaveLength(2);
  });

  it("asks nothing more once the folder question fails", async () => {
    const invoke = fakeHost({ get_system_ram: () => ({ cpu_count: 8 }) });
    render(<SettingsPanel {...props()} />);
    await settle();
    fireEvent.click(screen.getByText("Inference settings"));
    expect(callsOf(invoke, "get_system_ram")).toHaveLength(0);
    expect(screen.getByTestId("settings-folder").textContent).toBe("~/.orvane/models");
  });
});

describe("other computers", () => {
  const workers = () => createWorkersSlice({ drawn: async () => {} });
  const rows = () =>
    [...document.querySelectorAll(".settings-worker")].map((row) =>
      [...row.querySelectorAll(".settings-worker-text > span")].map((s) => s.textContent),
    );
  const alert = () => screen.queryByRole("alert")?.textContent ?? null;

  async function openPage(slice = workers()) {
    render(<SettingsPanel {...props({ workers: slice })} />);
    await settle();
    fireEvent.click(screen.getByText("Inference settings"));
    await settle();
  }

  it("shows its fallback outside the host", async () => {
    await openPage();
    expect(screen.getByTestId("workers-fallback").textContent).toBe("Other computers are listed by the Orvane desktop app.");
    expect(screen.queryByLabelText("Worker address")).toBeNull();
    expect(screen.getByText(/no authentication/)).toBeTruthy();
  });

  it("lists and checks the workers on opening, adds one from the form, refuses a slip and removes one", async () => {
    let file: unknown[] = [{ address: "10.0.0.5:50052", name: "Studio" }];
    const invoke = fakeHost({
      get_models_directory: () => "/home/u/.orvane/models",
      get_system_ram: () => ({ cpu_count: 8 }),
      get_workers: () => file,
      set_workers: ({ workers }) => void (file = workers as unknown[]),
      check_worker: ({ address }) =>
        address === "10.0.0.5:50052"
          ? { address, state: "ready", detail: "", free_bytes: 23.5 * 1024 ** 3, total_bytes: 32 * 1024 ** 3 }
          : { address, state: "unreachable", detail: "no connection: refused", free_bytes: 0, total_bytes: 0 },
    });
    await openPage();
    expect(rows()).toEqual([["Studio", "10.0.0.5:50052", "Answers, lends 23.5 GB"]]);
    expect(screen.getByText("The engine uses this list when it next starts.")).toBeTruthy();

    const address = screen.getByLabelText("Worker address") as HTMLInputElement;
    fireEvent.input(address, { target: { value: "attic" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await settle();
    expect(alert()).toBe("'attic' is not a worker's address (host:port): the port is missing");
    expect(callsOf(invoke, "set_workers")).toEqual([]);

    fireEvent.input(address, { target: { value: "attic:50052" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await settle();
    expect(alert()).toBeNull();
    expect(address.value).toBe("");
    expect(rows()).toEqual([
      ["Studio", "10.0.0.5:50052", "Answers, lends 23.5 GB"],
      ["attic:50052", "Not checked yet"],
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Check" }));
    await settle();
    expect(rows()[1]).toEqual(["attic:50052", "Does not answer"]);

    fireEvent.click(screen.getByRole("button", { name: "Remove 10.0.0.5:50052" }));
    await settle();
    expect(rows()).toEqual([["attic:50052", "Does not answer"]]);
    expect(file).toEqual([{ address: "attic:50052" }]);
  });

  it("shows why a file cannot be read, offers nothing that would write over it, and reads it again on Check", async () => {
    const why = "/home/u/.orvane/workers.json is not a list of workers: entry 1 has no \"address\" text";
    let fixed = false;
    fakeHost({
      get_workers: () => {
        if (!fixed) throw why;
        return [{ address: "a:1" }];
      },
      check_worker: ({ address }) => ({ address, state: "busy", detail: "", free_bytes: 0, total_bytes: 0 }),
    });
    await openPage();
    expect(alert()).toBe(why);
    expect(screen.queryByLabelText("Worker address")).toBeNull();
    expect(screen.queryByRole("button", { name: /^Remove/ })).toBeNull();
    fixed = true;
    fireEvent.click(screen.getByRole("button", { name: "Check" }));
    await settle();
    expect(alert()).toBeNull();
    expect(rows()).toEqual([["a:1", "Busy: lending itself to a running model"]]);
  });
});

describe("links, sharing and copying", () => {
  it.each([
    { row: "Rate us", url: links.storeListing },
    { row: "Follow Belvora on X", url: links.xProfile },
    { row: "Join Discord", url: links.discordInvite },
    { row: "Terms", url: links.terms },
    { row: "Privacy", url: links.privacy },
  ])("$row opens its link through the host's opener", async ({ row, url }) => {
    const invoke = fakeHost({ "plugin:opener|open_url": () => null });
    render(<SettingsPanel {...props()} />);
    await settle();
    fireEvent.click(screen.getByText(row));
    await settle();
    expect(callsOf(invoke, "plugin:opener|open_url")).toEqual([{ url, with: undefined }]);
    expect(openSpy()).not.toHaveBeenCalled();
  });

  it("mails support through a new window when the opener fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fakeHost({});
    render(<SettingsPanel {...props()} />);
    fireEvent.click(screen.getByText("Support"));
    expect(title()).toBe("Belvora Support");
    fireEvent.click(screen.getByText(`Send Email to ${supportAddress}`));
    await settle();
    expect(openSpy()).toHaveBeenCalledWith(`mailto:${supportAddress}`, "_blank", expect.any(String));
  });

  it("copies the support address with a mark lasting 2500 ms", async () => {
    fakeTimers();
    const writeText = stubClipboard();
    render(<SettingsPanel {...props()} />);
    fireEvent.click(screen.getByText("Support"));
    fireEvent.click(screen.getByText("Copy"));
    expect(writeText).toHaveBeenCalledWith(supportAddress);
    expect(screen.getByText("Copied")).toBeTruthy();
    await vi.advanceTimersByTimeAsync(2499);
    expect(screen.getByText("Copied")).toBeTruthy();
    await vi.advanceTimersByTimeAsync(1);
    expect(screen.getByText("Copy")).toBeTruthy();
  });

  it.each([
    { case: "a completed share sheet", share: async () => {}, marked: false },
    { case: "a cancelled share sheet", share: async () => Promise.reject(new DOMException("", "AbortError")), marked: true },
    { case: "no share sheet", share: undefined, marked: true },
  ])("$case shows the copied mark: $marked", async ({ share, marked }) => {
    fakeTimers();
    const writeText = stubClipboard();
    const sheet = share && vi.fn(share);
    if (sheet) Object.defineProperty(navigator, "share", { value: sheet, configurable: true });
    render(<SettingsPanel {...props()} />);
    fireEvent.click(screen.getByText("Share the app"));
    await settle();
    if (sheet) {
      expect(sheet).toHaveBeenCalledWith({
        title: "Orvane - 100% Private On-Device AI",
        text: "Check out Orvane - 100% Private On-Device AI",
        url: links.storeListing,
      });
    }
    expect(screen.queryByText("Copied Link") !== null).toBe(marked);
    expect(writeText.mock.calls).toEqual(
      marked ? [[`Check out Orvane - 100% Private On-Device AI: ${links.storeListing}`]] : [],
    );
    await vi.advanceTimersByTimeAsync(2500);
    expect(screen.queryByText("Copied Link")).toBeNull();
  });
});
