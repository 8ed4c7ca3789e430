import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, waitFor } from "@testing-library/preact";
import { MessageList, type ShownMessage } from "../message-list";
import { piecesFor } from "./pieces";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.doUnmock("./markdown");
});

const chat = (answer: string): ShownMessage[] => [
  { id: "u", role: "user", content: "Area?" },
  { id: "a", role: "assistant", content: answer },
];

describe("answer renderers loaded on demand", () => {
  // First in this file, so that no renderer has been loaded yet.
  it("the first streamed answer waits unseen for its renderers, then shows its formula typeset and its code coloured", async () => {
    const view = render(<MessageList messages={chat("")} isStreaming />);
    view.rerender(<MessageList messages={chat("The area is $\\pi")} isStreaming />);
    const pending = view.container.querySelector(".bubble-answer .markdown")!;
    expect(pending.classList.contains("markdown-pending")).toBe(true);
    expect(pending.textContent).toBe("The area is $\\pi");

    const full = "The area is $\\pi r^2$.\n\n```python\nprint('hi')\n```";
    view.rerender(<MessageList messages={chat(full)} isStreaming={false} />);
    await waitFor(() => expect(view.container.querySelector(".katex annotation")?.textContent).toBe("\\pi r^2"), {
      timeout: 20_000,
    });
    await waitFor(() => expect(view.container.querySelector(".code-block .token")).not.toBeNull(), { timeout: 20_000 });
    expect(view.container.querySelector(".markdown-pending, .math-pending, .markdown-plain")).toBeNull();
  }, 30_000); // the first import of KaTeX and Prism is slow on a busy machine

  it.each([
    { answers: [], needs: [] },
    { answers: ["Hello **there**."], needs: ["markdown"] },
    { answers: ["Plain.", "It costs $5."], needs: ["markdown", "math"] },
    { answers: ["```math\nx^2\n```"], needs: ["markdown", "math", "code"] },
    { answers: ["Run:\n\n~~~sh\nls\n~~~"], needs: ["markdown", "code"] },
    { answers: ["Run:\n\n    indented code"], needs: ["markdown", "code"] },
    { answers: ["Use `inline` code only."], needs: ["markdown"] },
  ])("answers $answers need $needs", ({ answers, needs }) => {
    expect(piecesFor(answers)).toEqual(needs);
  });

  it("shows an answer's text as it is when its renderer cannot be loaded, and says why in the console", async () => {
    vi.resetModules();
    vi.doMock("./markdown", () => {
      throw new Error("chunk missing");
    });
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const { Markdown } = await import("./lazy");
    const view = render(<Markdown text="**bold** $x$" />);
    await waitFor(() => expect(view.container.querySelector(".markdown-plain")?.textContent).toBe("**bold** $x$"));
    expect(logged).toHaveBeenCalledWith("could not load the markdown renderer", expect.anything());
  });
});
