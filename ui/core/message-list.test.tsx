import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/preact";
import { MessageList, type ShownMessage } from "./message-list";
import { CodeBlock } from "./markdown/code-block";
import { Markdown } from "./markdown/markdown";
import { loadAllPieces } from "./markdown/pieces";
import { safeUrl } from "./markdown/safe-url";
import { onAnswerLinkClick } from "./answer-links";

// Loading the renderers on demand has tests of its own (markdown/pieces.test.tsx).
beforeAll(loadAllPieces);

let clipboard: string[];
beforeEach(() => {
  clipboard = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: vi.fn(async (text: string) => void clipboard.push(text)) },
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const answer = (content: string, id = "msg_1_a"): ShownMessage => ({ id, role: "assistant", content });
const user = (content: string, id = "msg_1_u"): ShownMessage => ({ id, role: "user", content });

function renderAnswer(content: string) {
  return render(<MessageList messages={[answer(content)]} isStreaming={false} />).container.querySelector(".markdown")!;
}

// Deep nesting overflows the stack inside KaTeX, which it rethrows in both modes.
const UNTYPESETTABLE = "{".repeat(20000) + "x" + "}".repeat(20000);

describe("answer Markdown", () => {
  it.each([
    {
      name: "a script tag is shown as text",
      md: "<script>alert(1)</script>\n\nand <b>bold</b> inline",
      check: (root: Element) => {
        expect(root.querySelector("script, b")).toBeNull();
        expect(root.textContent).toContain("<script>alert(1)</script>");
        expect(root.textContent).toContain("<b>bold</b>");
      },
    },
    {
      name: "a pipe table stays pipes and dashes",
      md: "| a | b |\n|---|---|\n| 1 | 2 |",
      check: (root: Element) => {
        expect(root.querySelector("table")).toBeNull();
        expect(root.textContent).toContain("|---|---|");
      },
    },
    {
      name: "a javascript: link gets an empty address, safe ones are kept",
      md: "[bad](javascript:alert(1)) [ok](https://example.org/a) [rel](docs/a:b) [img](JaVaScRiPt&#58;x)",
      check: (root: Element) => {
        const hrefs = [...root.querySelectorAll("a")].map((a) => a.getAttribute("href"));
        expect(hrefs).toEqual(["", "https://example.org/a", "docs/a:b", ""]);
      },
    },
    {
      name: "a price range becomes inline math",
      md: "It costs $5 to $10 per month.",
      check: (root: Element) => {
        const math = root.querySelectorAll(".math-inline");
        expect(math).toHaveLength(1);
        expect(math[0]!.querySelector("annotation")?.textContent).toBe("5 to ");
        expect(root.textContent).toContain("10 per month.");
      },
    },
    {
      name: "display math from dollars and from a math fence",
      md: "$$\n\\frac{a}{b}\n$$\n\n```math\nx^2\n```",
      check: (root: Element) => {
        expect(root.querySelectorAll(".math-display .katex-display")).toHaveLength(2);
        expect(root.querySelector(".code-block")).toBeNull();
      },
    },
    {
      // Models write math in brackets as often as between dollars.
      name: "math in \\( \\) inline and in \\[ \\] as display, within a line or on lines of their own",
      md: "Area \\(\\pi r^2\\) and \\[\\sum_i x_i\\] here.\n\n\\[\n\\frac{a}{b}\n\\]",
      check: (root: Element) => {
        const inline = root.querySelectorAll(".math-inline");
        expect([...inline].map((m) => m.querySelector("annotation")?.textContent)).toEqual(["\\pi r^2"]);
        const display = root.querySelectorAll(".math-display .katex-display");
        expect([...display].map((m) => m.querySelector("annotation")?.textContent)).toEqual(["\\sum_i x_i", "\\frac{a}{b}"]);
        expect(root.textContent).toContain("here.");
      },
    },
    {
      name: "an escaped parenthesis or bracket with no closing pair stays one",
      md: "Call f\\(x) or see \\[1] and \\(unclosed\n\nnext \\)",
      check: (root: Element) => {
        expect(root.querySelector(".math")).toBeNull();
        expect(root.textContent).toBe("Call f(x) or see [1] and (unclosednext )");
      },
    },
    {
      name: "a formula KaTeX can only draw leniently shows its error inside the formula",
      md: "$x^$",
      check: (root: Element) => {
        expect(root.querySelector(".katex .katex-error, .katex-error")).not.toBeNull();
        expect(root.querySelector(".math-inline")).not.toBeNull();
      },
    },
    {
      name: "a formula that fails twice shows its source in red with the error as tooltip",
      md: `$$\n${UNTYPESETTABLE}\n$$`,
      check: (root: Element) => {
        expect(root.querySelector(".katex")).toBeNull();
        const error = root.querySelector<HTMLElement>("span.katex-error")!;
        expect(error.textContent).toBe(UNTYPESETTABLE);
        expect(error.getAttribute("title")).toMatch(/RangeError/);
        expect(error.style.color).toMatch(/#cc0000|rgb\(204, 0, 0\)/);
      },
    },
    {
      name: "inline code stays inline, even across a line break",
      md: "use `npm\nci` here",
      check: (root: Element) => {
        expect(root.querySelector(".code-block")).toBeNull();
        expect(root.querySelector("code.md-inline-code")?.textContent).toBe("npm ci");
      },
    },
  ])("$name", ({ md, check }) => {
    check(renderAnswer(md));
  });

  it.each([
    { fence: "```Python\nprint('hi')  # x\n```", label: "python", coloured: true },
    { fence: "```cpp\nint main() {}\n```", label: "cpp", coloured: false },
    { fence: "```c++\nint main() {}\n```", label: "c", coloured: false },
    { fence: "```\nplain words\n```", label: "text", coloured: false },
    { fence: "    indented code\n", label: "text", coloured: false },
    { fence: "```ts\nconst a: number = 1;\n```", label: "ts", coloured: true },
    { fence: "```sh\necho $HOME\n```", label: "sh", coloured: true },
  ])("fence $fence is labelled $label", ({ fence, label, coloured }) => {
    const root = renderAnswer(fence);
    const block = root.querySelector(".code-block")!;
    expect(block.querySelector(".code-block-label")!.textContent).toBe(label);
    expect(block.querySelector("pre")!.className).toBe(`language-${label}`);
    expect(block.querySelector(".token") !== null).toBe(coloured);
  });
});

describe("CodeBlock", () => {
  it("shows the code trimmed but copies it whole, then says Copied for 2000 ms", async () => {
    vi.useFakeTimers();
    const code = "    indented = 1\nnext = 2\n";
    const { container, getByText } = render(<CodeBlock language="language-Python" code={code} />);
    expect(container.querySelector("code")!.textContent).toBe("indented = 1\nnext = 2");
    expect(container.querySelector(".code-block-label")!.textContent).toBe("python");
    await act(async () => {
      fireEvent.click(getByText("Copy"));
    });
    expect(clipboard).toEqual([code]);
    getByText("Copied");
    await act(async () => {
      vi.advanceTimersByTime(1999);
    });
    getByText("Copied");
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    getByText("Copy");
  });

  it("keeps Copy when the clipboard refuses", async () => {
    (navigator.clipboard.writeText as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("denied"));
    const { getByText, queryByText } = render(<CodeBlock code="x" />);
    await act(async () => {
      fireEvent.click(getByText("Copy"));
    });
    expect(queryByText("Copied")).toBeNull();
    expect(getByText("Copy")).toBeTruthy();
  });
});

describe("safe addresses", () => {
  it.each([
    ["https://a.b/c", "https://a.b/c"],
    ["HTTP://a.b", "HTTP://a.b"],
    ["mailto:x@y.z", "mailto:x@y.z"],
    ["ircs://irc.example", "ircs://irc.example"],
    ["xmpp:me@x", "xmpp:me@x"],
    ["/abs/path:with-colon", "/abs/path:with-colon"],
    ["?q=a:b", "?q=a:b"],
    ["#frag:x", "#frag:x"],
    ["page", "page"],
    ["javascript:alert(1)", ""],
    ["data:text/html,<b>", ""],
    ["vbscript:x", ""],
    ["java\tscript:x", ""],
    [" https://a.b", ""],
    ["file:///etc/passwd", ""],
  ])("%j becomes %j", (url, expected) => {
    expect(safeUrl(url)).toBe(expected);
  });
});

describe("streaming answers", () => {
  // Parsing only the tail of a growing answer must draw exactly what parsing
  // the whole text draws, at every step.
  const document = [
    "# Title\n",
    "Intro with $a+b$ and **bold**.\n\n",
    "Setext heading\n---\n\n",
    "- one\n- two\n\n- three, now the list is loose\n\n",
    "> quote\ncontinued lazily\n\n",
    "```python\ndef f(x):\n    return x * 2\n```\n\n",
    "$$\n\\sum_{i=0}^n i\n$$\n\n",
    "See [the docs][d] and <https://example.org>.\n\n",
    "    indented code\n\n",
    "[d]: https://example.org/docs\n\n",
    "Last paragraph with `code` and a $price$ tag.",
  ].join("");

  it.each([2, 7, 40])("draws the same as a full parse when fed %i characters at a time", (step) => {
    const streamed = render(<Markdown text="" />);
    for (let end = step; end < document.length + step; end += step) {
      const text = document.slice(0, end);
      streamed.rerender(<Markdown text={text} />);
      const fresh = render(<Markdown text={text} />);
      expect(streamed.container.innerHTML).toBe(fresh.container.innerHTML);
      fresh.unmount();
    }
  }, 30_000);

  it("starts over when the text is replaced rather than extended", () => {
    const view = render(<Markdown text={"first\n\nsecond\n\nthird"} />);
    view.rerender(<Markdown text="Offline engine error: down" />);
    expect(view.container.textContent).toBe("Offline engine error: down");
  });
});

describe("links in answers", () => {
  // A stand-in answer body holding links as written, with the handler the
  // message list puts on every answer.
  function answerBody(html: string) {
    const opened: string[] = [];
    const body = document.createElement("div");
    body.innerHTML = html;
    const handler = (e: Event) => onAnswerLinkClick(e as MouseEvent, (url) => opened.push(url));
    body.addEventListener("click", handler);
    body.addEventListener("auxclick", handler);
    document.body.append(body);
    return { body, opened, link: body.querySelector("a")!, dispose: () => body.remove() };
  }

  it.each([
    { href: "docs/guide.md", opened: [] },
    { href: "", opened: [] },
    { href: "/index.html", opened: [] },
    { href: "javascript:alert(1)", opened: [] },
    { href: "xmpp:me@example.org", opened: [] },
    { href: "irc://irc.example.org/chan", opened: [] },
    { href: "https://example.org/a?b=1#c", opened: ["https://example.org/a?b=1#c"] },
    { href: "HTTP://Example.org", opened: ["http://example.org/"] },
    { href: "mailto:me@example.org", opened: ["mailto:me@example.org"] },
    { href: "tel:+15550100", opened: ["tel:+15550100"] },
  ])("a click on '$href' never follows it and opens $opened outside", ({ href, opened }) => {
    const a = answerBody(`<a href="${href}">link</a>`);
    expect(fireEvent.click(a.link)).toBe(false);
    expect(a.opened).toEqual(opened);
    a.dispose();
  });

  it("takes clicks with modifiers and the middle button alike, and opens nothing for the others", () => {
    const a = answerBody(`<a href="https://example.org/"><img alt="logo" src="x.png"></a>`);
    expect(fireEvent.click(a.body.querySelector("img")!)).toBe(false);
    expect(fireEvent.click(a.link, { ctrlKey: true })).toBe(false);
    expect(fireEvent.click(a.link, { shiftKey: true })).toBe(false);
    expect(fireEvent(a.link, new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 }))).toBe(false);
    expect(fireEvent(a.link, new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 2 }))).toBe(false);
    expect(a.opened).toEqual(Array(4).fill("https://example.org/"));
    a.dispose();
  });

  it("scrolls to a fragment's target within the page", () => {
    const a = answerBody(`<a href="#part%202">down</a><p id="part 2">here</p>`);
    const target = a.body.querySelector("p")!;
    const scrolled = vi.fn();
    target.scrollIntoView = scrolled;
    expect(fireEvent.click(a.link)).toBe(false);
    expect(scrolled).toHaveBeenCalledTimes(1);
    expect(a.opened).toEqual([]);
    a.dispose();
  });

  it("is on every answer, and leaves clicks outside links alone", () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    const view = render(<MessageList messages={[answer("[rel](docs/guide.md) [out](https://example.org/) text")]} isStreaming={false} />);
    const [rel, out] = [...view.container.querySelectorAll(".bubble-answer a")];
    expect(fireEvent.click(rel!)).toBe(false);
    expect(open).not.toHaveBeenCalled();
    expect(fireEvent.click(out!)).toBe(false);
    expect(open).toHaveBeenCalledWith("https://example.org/", "_blank", "noopener,noreferrer");
    expect(fireEvent.click(view.getByText(/text/))).toBe(true);
    open.mockRestore();
  });
});

describe("MessageList", () => {
  it("greets in an empty chat and shows the streaming row in any chat", () => {
    const view = render(<MessageList messages={[]} isStreaming={false} />);
    expect(view.getByText("orvane")).toBeTruthy();
    expect(view.getByText("Fast, private, local intelligence on your device.")).toBeTruthy();
    expect(view.queryByText("Generating response...")).toBeNull();
    view.rerender(<MessageList messages={[]} isStreaming={true} />);
    expect(view.getByText("Generating response...")).toBeTruthy();
  });

  it("shows user text literally and labels answers in the accent colour", () => {
    const view = render(
      <MessageList messages={[user("**not bold**\n<i>x</i>"), answer("**bold**")]} isStreaming={false} accentColor="#ff0000" />,
    );
    const bubble = view.container.querySelector(".bubble-user")!;
    expect(bubble.textContent).toBe("**not bold**\n<i>x</i>");
    expect(bubble.querySelector("i, strong")).toBeNull();
    expect(view.container.querySelector(".bubble-answer strong")?.textContent).toBe("bold");
    expect((view.getByText("Orvane") as HTMLElement).style.color).toMatch(/#ff0000|rgb\(255, 0, 0\)/);
    expect(view.container.querySelectorAll("[title='Copy message']")).toHaveLength(1);
  });

  it("spaces messages by the roles around them", async () => {
    const messages = [user("a", "1"), user("b", "2"), user("c", "3"), answer("d", "4"), user("e", "5"), answer("f", "6")];
    const view = render(<MessageList messages={messages} isStreaming={false} />);
    // The older messages come in after the last ones.
    await waitFor(() => expect(view.container.querySelectorAll(".message-row")).toHaveLength(6));
    const gaps = [...view.container.querySelectorAll<HTMLElement>(".message-row")].map((row) => row.style.marginTop);
    expect(gaps).toEqual(["", "0.5rem", "0.5rem", "0.375rem", "1rem", "0.375rem"]);
  });

  it("copies an answer's Markdown source and marks only the last pressed for 2000 ms", async () => {
    vi.useFakeTimers();
    const view = render(<MessageList messages={[answer("**a**", "a1"), answer("*b*", "a2")]} isStreaming={false} />);
    const buttons = view.container.querySelectorAll("[title='Copy message']");
    const marked = () =>
      [...view.container.querySelectorAll(".answer-copy")].map((b) => b.querySelector("path")?.getAttribute("d") === "M20 6 9 17l-5-5");
    await act(async () => {
      fireEvent.click(buttons[0]!);
    });
    await act(async () => {
      vi.advanceTimersByTime(1000);
    });
    await act(async () => {
      fireEvent.click(buttons[1]!);
    });
    expect(clipboard).toEqual(["**a**", "*b*"]);
    expect(marked()).toEqual([false, true]);
    await act(async () => {
      vi.advanceTimersByTime(1999);
    });
    expect(marked()).toEqual([false, true]);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(marked()).toEqual([false, false]);
  });

  it("expands a source to its quoted snippet", async () => {
    const withSources: ShownMessage = {
      ...answer("see below"),
      sources: [{ filename: "guide.pdf", pageOrSection: "p. 4", snippet: "the passage" }],
    };
    const view = render(<MessageList messages={[withSources]} isStreaming={false} />);
    expect(view.getByText("Sources from Dodoz Orav:")).toBeTruthy();
    expect(view.getByText("(p. 4)")).toBeTruthy();
    expect(view.queryByText('"the passage"')).toBeNull();
    await act(async () => {
      fireEvent.click(view.getByText("guide.pdf"));
    });
    expect(view.getByText('"the passage"')).toBeTruthy();
  });
});

describe("MessageList controls of the last exchange", () => {
  const versions = [
    { question: "Q1", content: "A1", timestamp: 1 },
    { question: "Q1", content: "A2", timestamp: 2 },
    { question: "Q2", content: "", timestamp: 3 },
  ];
  const chat: ShownMessage[] = [
    user("old question", "u0"),
    answer("old answer", "a0"),
    user("Q2", "u1"),
    { id: "a1", role: "assistant", content: "A3", versions, version: 2 },
  ];
  const setup = (isStreaming = false) => {
    const on = { onRegenerate: vi.fn(), onEditMessage: vi.fn(), onShowVersion: vi.fn() };
    const view = render(<MessageList messages={chat} isStreaming={isStreaming} {...on} />);
    return { on, view };
  };

  it("offers regenerate and edit on the last exchange only, and version steps within bounds", () => {
    const { on, view } = setup();
    expect(view.getAllByRole("button", { name: "Regenerate answer" })).toHaveLength(1);
    expect(view.getAllByRole("button", { name: "Edit message" })).toHaveLength(1);
    expect(view.container.querySelector(".answer-version-count")?.textContent).toBe("3/3");
    expect((view.getByRole("button", { name: "Next version" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(view.getByRole("button", { name: "Previous version" }));
    expect(on.onShowVersion).toHaveBeenCalledWith("a1", 1);
    fireEvent.click(view.getByRole("button", { name: "Regenerate answer" }));
    expect(on.onRegenerate).toHaveBeenCalledTimes(1);
  });

  it("edits the last question in place: Escape keeps it, Send hands the new text over", () => {
    const { on, view } = setup();
    fireEvent.click(view.getByRole("button", { name: "Edit message" }));
    const box = view.getByRole("textbox", { name: "Edited message" }) as HTMLTextAreaElement;
    expect(box.value).toBe("Q2");
    fireEvent.keyDown(box, { key: "Escape" });
    expect(view.queryByRole("textbox", { name: "Edited message" })).toBeNull();
    fireEvent.click(view.getByRole("button", { name: "Edit message" }));
    fireEvent.input(view.getByRole("textbox", { name: "Edited message" }), { target: { value: "Q2, better" } });
    fireEvent.click(view.getByRole("button", { name: "Send" }));
    expect(on.onEditMessage).toHaveBeenCalledWith("Q2, better");
    expect(view.queryByRole("textbox", { name: "Edited message" })).toBeNull();
  });

  it("offers nothing to act on while an answer is written, and marks a stopped answer", () => {
    const { view } = setup(true);
    expect(view.queryByRole("button", { name: "Regenerate answer" })).toBeNull();
    expect(view.queryByRole("button", { name: "Edit message" })).toBeNull();
    expect((view.getByRole("button", { name: "Previous version" }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    const stopped = render(<MessageList messages={[user("q"), { ...answer("half"), stopped: true }]} isStreaming={false} />);
    expect(stopped.container.querySelector(".answer-stopped")?.textContent).toBe("Stopped");
    expect(stopped.container.querySelector(".answer-interrupted")).toBeNull();
  });
});
