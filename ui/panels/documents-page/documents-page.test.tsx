import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import type { DocumentStatus } from "../../core/bridge/commands";
import { DocumentsPage, type DocumentsPageProps } from "./documents-page";

afterEach(cleanup);

const status = (over: Partial<DocumentStatus> = {}): DocumentStatus => ({
  folders: [
    {
      id: 7,
      path: "/home/me/notes",
      files: 12,
      indexed: 10,
      unreadable: [
        { name: "scan.pdf", path: "/home/me/notes/scan.pdf", reason: "is a PDF protected by a password" },
        { name: "big.txt", path: "/home/me/notes/big.txt", reason: "is larger than 100 MB (200 MB), the most a document may be" },
      ],
      error: null,
    },
  ],
  files: 12,
  chunks: 40,
  pages: 30,
  indexing: {
    state: "running",
    files_total: 12,
    files_done: 3,
    files_failed: 0,
    pages: 4,
    chunks: 9,
    embedded: 0,
    current: "guide.md",
    embedder: null,
    embedder_error: null,
    error: null,
  },
  embedder: { model: "embedder", installed: false, port: 8081, query_prefix: "" },
  full_text_only: true,
  ...over,
});

function page(props: Partial<DocumentsPageProps>) {
  const all: DocumentsPageProps = {
    status: status(),
    error: null,
    embedderPull: null,
    unavailable: null,
    onAddFolder: vi.fn(async () => true),
    onRemoveFolder: vi.fn(),
    onIndex: vi.fn(),
    onPullEmbeddingModel: vi.fn(),
    onBackToChat: vi.fn(),
    ...props,
  };
  return { ...render(<DocumentsPage {...all} />), props: all };
}

describe("Documents page", () => {
  it.each([
    [true, true],
    [undefined, true],
    [false, false],
  ])("with pdf_text %s, names PDF among the formats: %s, and says otherwise that PDFs wait", (pdfText, named) => {
    page({ status: status({ pdf_text: pdfText }) });
    expect(screen.getByText(/Folders of your own files/).textContent?.includes("Markdown and PDF")).toBe(named);
    expect(screen.queryByTestId("documents-pdf-wait") !== null).toBe(!named);
  });

  it("shows each folder's files, the run's progress, unreadable files with their reasons and the full-text notice", () => {
    const { container, props } = page({});
    expect(container.querySelector(".documents-folder-count")!.textContent).toBe("12 files");
    expect(container.querySelector("[data-testid=documents-progress]")!.textContent).toBe(
      "Indexing: 3 of 12 files (guide.md)",
    );
    expect(container.querySelector("[role=progressbar]")!.getAttribute("aria-valuenow")).toBe("25");
    expect(container.querySelector(".documents-unreadable summary")!.textContent).toBe("2 files could not be read");
    expect([...container.querySelectorAll(".documents-unreadable li")].map((li) => li.textContent)).toEqual([
      "scan.pdf is a PDF protected by a password",
      "big.txt is larger than 100 MB (200 MB), the most a document may be",
    ]);
    expect(container.querySelector(".documents-embedder")!.textContent).toContain(
      "Documents work by full text alone until an embedding model is installed",
    );
    fireEvent.click(container.querySelector("[aria-label='Remove /home/me/notes']")!);
    expect(props.onRemoveFolder).toHaveBeenCalledWith(status().folders[0]);
  });

  it("adds the typed folder, shows a refusal as it is, and says nothing of full text once there is an embedder", async () => {
    const onAddFolder = vi.fn(async () => false);
    const { container, rerender, props } = page({ onAddFolder });
    const input = container.querySelector(".documents-path-input") as HTMLInputElement;
    fireEvent.input(input, { target: { value: "/nowhere" } });
    fireEvent.submit(container.querySelector("form")!);
    expect(onAddFolder).toHaveBeenCalledWith("/nowhere");
    rerender(
      <DocumentsPage
        {...props}
        error="there is no folder at /nowhere"
        status={status({ full_text_only: false, embedder: { ...status().embedder, installed: true } })}
      />,
    );
    expect(container.querySelector("[role=alert]")!.textContent).toContain("there is no folder at /nowhere");
    expect(container.querySelector(".documents-embedder")).toBeNull();
  });

  it("says why the status cannot be read, rather than that there is no desktop program", () => {
    const busy = "the document index is in use by another program";
    expect(page({ status: null, unavailable: busy }).container.querySelector(".documents-note")!.textContent).toBe(
      `The document index cannot be read just now (${busy}). Trying again…`,
    );
    cleanup();
    expect(page({ status: null }).container.querySelector(".documents-note")!.textContent).toBe(
      "Documents need the desktop program.",
    );
  });

  it("says a damaged index is damaged and offers to rebuild it", () => {
    const damaged = "the document index /home/me/.orvane/documents/index.sqlite3 is damaged";
    const onIndex = vi.fn();
    const { container } = page({ status: status({ folders: [], indexing: null, damaged }), onIndex });
    expect(container.querySelector(".documents-damaged")!.textContent).toContain(
      `The document index is damaged and cannot be read (${damaged}).`,
    );
    expect(container.querySelector(".documents-note")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Rebuild index" }));
    expect(onIndex).toHaveBeenCalledWith(true);
  });
});
