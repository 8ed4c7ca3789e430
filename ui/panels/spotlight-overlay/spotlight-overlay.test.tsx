import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { SpotlightOverlay } from "./spotlight-overlay";

interface Callbacks {
  onToken: (text: string) => void;
  onComplete: (text: string) => void;
  onError: (message: string) => void;
}

// Records each question and lets the test play the engine's part.
function fakeClient() {
  const calls: { model: string; messages: { role: string; content: string }[]; cb: Callbacks }[] = [];
  const client = {
    streamChat: vi.fn(async (model: string, messages: { role: string; content: string }[], cb: Callbacks) => {
      calls.push({ model, messages, cb });
      return () => {};
    }),
  };
  const last = () => calls[calls.length - 1]!.cb;
  return { client, calls, last };
}

function setup(model = "gemma-2b") {
  const engine = fakeClient();
  const onClose = vi.fn();
  const view = (isOpen: boolean) => (
    <SpotlightOverlay isOpen={isOpen} onClose={onClose} model={model} client={engine.client} />
  );
  const r = render(view(true));
  const q = (selector: string) => r.container.querySelector(selector) as HTMLElement | null;
  return {
    ...engine,
    onClose,
    setOpen: (open: boolean) => r.rerender(view(open)),
    input: () => q(".spotlight-input") as HTMLInputElement,
    send: () => q(".spotlight-send") as HTMLButtonElement,
    answer: () => q(".spotlight-answer")?.textContent ?? null,
    cursor: () => q(".spotlight-cursor"),
    copyButton: () => q(".spotlight-copy"),
    type: (text: string) => fireEvent.input(q(".spotlight-input")!, { target: { value: text } }),
    submit: () => fireEvent.submit(q(".spotlight-question")!),
    q,
  };
}


beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("spotlight overlay", () => {
  it("opens empty, focuses its input 50 ms later, and closes on Escape but not on a backdrop click", async () => {
    const o = setup();
    expect(o.input().value).toBe("");
    expect(document.activeElement).not.toBe(o.input());
    await vi.advanceTimersByTimeAsync(49);
    expect(document.activeElement).not.toBe(o.input());
    await vi.advanceTimersByTimeAsync(1);
    expect(document.activeElement).toBe(o.input());

    fireEvent.click(o.q(".spotlight")!);
    expect(o.onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(o.onClose).toHaveBeenCalledTimes(1);

    o.setOpen(false);
    expect(o.q(".spotlight")).toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(o.onClose).toHaveBeenCalledTimes(1);
  });

  it("shows the model id in its badge and closes through the close button", () => {
    const o = setup("qwen-2.5-7b");
    expect(o.q(".spotlight-model")?.textContent).toBe("qwen-2.5-7b");
    fireEvent.click(o.q(".spotlight-close")!);
    expect(o.onClose).toHaveBeenCalledTimes(1);
  });

  it("sends the question exactly as typed as the only message, and keeps it in the input", () => {
    const o = setup("gemma-2b");
    o.type("  what is 2+2?\t ");
    expect(o.send().disabled).toBe(false);
    fireEvent.click(o.send());
    expect(o.calls).toHaveLength(1);
    expect(o.calls[0]!.model).toBe("gemma-2b");
    expect(o.calls[0]!.messages).toEqual([{ role: "user", content: "  what is 2+2?\t " }]);
    expect(o.input().value).toBe("  what is 2+2?\t ");
  });

  it.each(["", "   ", "\t \n"])("cannot send the blank question %j", (text) => {
    const o = setup();
    o.type(text);
    expect(o.send().disabled).toBe(true);
    o.submit();
    expect(o.client.streamChat).not.toHaveBeenCalled();
  });

  it("streams the answer with a cursor, offers Copy only once it has ended, and marks a copy for 2 s", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const o = setup();
    o.type("hi");
    o.submit();
    expect(o.cursor()).not.toBeNull();
    expect(o.send().getAttribute("aria-label")).toBe("Stop answer");

    act(() => o.last().onToken("Hello,\n  "));
    act(() => o.last().onToken("world"));
    expect(o.answer()).toBe("Hello,\n  world");
    expect(o.copyButton()).toBeNull();

    act(() => o.last().onComplete("Hello,\n  world"));
    expect(o.cursor()).toBeNull();
    expect(o.send().disabled).toBe(false);
    expect(o.copyButton()?.textContent).toBe("Copy");

    fireEvent.click(o.copyButton()!);
    await vi.advanceTimersByTimeAsync(0);
    expect(writeText).toHaveBeenCalledWith("Hello,\n  world");
    expect(o.copyButton()?.textContent).toBe("Copied");
    await vi.advanceTimersByTimeAsync(1999);
    expect(o.copyButton()?.textContent).toBe("Copied");
    await vi.advanceTimersByTimeAsync(1);
    expect(o.copyButton()?.textContent).toBe("Copy");
  });

  it("shows no mark when the clipboard refuses the text", async () => {
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: async () => Promise.reject(new Error("denied")) },
      configurable: true,
    });
    const o = setup();
    o.type("hi");
    o.submit();
    act(() => o.last().onToken("text"));
    act(() => o.last().onComplete("text"));
    fireEvent.click(o.copyButton()!);
    await vi.advanceTimersByTimeAsync(0);
    expect(o.copyButton()?.textContent).toBe("Copy");
  });

  it.each([
    ["before any text (engine offline)", [], null],
    ["in the middle of an answer", ["partial "], "partial "],
  ])("fails silently %s, leaving what arrived", (_, tokens, shown) => {
    const o = setup();
    o.type("hi");
    o.submit();
    for (const t of tokens) act(() => o.last().onToken(t));
    act(() => o.last().onError("Orvane local engine is not active on localhost:8080."));
    expect(o.answer()).toBe(shown);
    expect(o.cursor()).toBeNull();
    expect(o.q(".spotlight")?.textContent).not.toContain("not active");
    expect(o.send().disabled).toBe(false);
  });

  it("lets an answer run on through closing and reopening, and refuses a new question until it ends", async () => {
    const o = setup();
    o.type("first");
    o.submit();
    act(() => o.last().onToken("one "));

    o.setOpen(false);
    act(() => o.last().onToken("two "));
    o.setOpen(true);
    expect(o.input().value).toBe("");
    expect(o.answer()).toBe("");
    expect(o.cursor()).not.toBeNull();

    act(() => o.last().onToken("three"));
    expect(o.answer()).toBe("three");

    o.type("second");
    expect(o.send().getAttribute("aria-label")).toBe("Stop answer");
    o.submit();
    expect(o.calls).toHaveLength(1);

    act(() => o.last().onComplete("one two three"));
    o.submit();
    expect(o.calls).toHaveLength(2);
    expect(o.calls[1]!.messages).toEqual([{ role: "user", content: "second" }]);
    expect(o.answer()).toBe("");
  });

  it("stops an answer: the request is cancelled, the text kept and marked, and a new question can be sent", async () => {
    const o = setup();
    const cancel = vi.fn();
    o.client.streamChat.mockImplementationOnce(async (model, messages, cb) => {
      o.calls.push({ model, messages, cb });
      return cancel;
    });
    o.type("tell me");
    o.submit();
    await vi.advanceTimersByTimeAsync(0);
    act(() => o.last().onToken("Once upon"));
    fireEvent.click(o.send());
    expect(cancel).toHaveBeenCalledTimes(1);
    act(() => o.last().onToken(" a time"));
    expect(o.answer()).toBe("Once uponStopped");
    expect(o.q(".spotlight-stopped")?.textContent).toBe("Stopped");
    expect(o.send().getAttribute("aria-label")).toBe("Send");
    o.submit();
    expect(o.calls).toHaveLength(2);
  });

  it("starts only one answer when Enter is pressed twice before a redraw", () => {
    const o = setup();
    o.type("hi");
    act(() => {
      fireEvent.submit(o.q(".spotlight-question")!);
      fireEvent.submit(o.q(".spotlight-question")!);
    });
    expect(o.calls).toHaveLength(1);
  });
});
