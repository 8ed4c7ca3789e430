// @vitest-environment node
import { mkdtempSync, readFileSync, readdirSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { Window } from "happy-dom";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

// Builds the real bundle into a scratch folder: what the host embeds is the
// build output, not the source document.
const ui = fileURLToPath(new URL("../..", import.meta.url));
let out = "";
let doc: Document;

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), "orvane-ui-build-"));
  await build({
    configFile: join(ui, "vite.config.ts"),
    logLevel: "silent",
    build: { outDir: out, emptyOutDir: true },
  });
  const window = new Window();
  window.document.write(readFileSync(join(out, "index.html"), "utf8"));
  doc = window.document as unknown as Document;
}, 60_000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

const attr = (selector: string, name: string) => doc.querySelector(selector)?.getAttribute(name);

describe("the built entry document", () => {
  it("carries the fixed head", () => {
    expect(doc.documentElement.getAttribute("lang")).toBe("en");
    expect(attr("meta[charset]", "charset")).toBe("UTF-8");
    expect(attr('meta[name="viewport"]', "content")).toBe("width=device-width, initial-scale=1.0");
    expect(doc.title).toBe("Orvane");
    expect(attr('meta[name="description"]', "content")).toBe(
      "Fast, private AI assistant running locally on your machine.",
    );
    const icons = doc.querySelectorAll('link[rel="icon"]');
    expect(icons).toHaveLength(1);
    expect(icons[0]?.getAttribute("type")).toBe("image/svg+xml");
    expect(icons[0]?.getAttribute("href")).toBe("/icon-white-bg.svg");
  });

  it("loads exactly one module script and one style sheet, both hashed under /assets/ and present", () => {
    const scripts = [...doc.querySelectorAll("script")];
    expect(scripts).toHaveLength(1);
    expect(scripts[0]?.getAttribute("type")).toBe("module");
    const src = scripts[0]?.getAttribute("src") ?? "";
    expect(src).toMatch(/^\/assets\/index-[\w-]+\.js$/);

    const sheets = [...doc.querySelectorAll('link[rel="stylesheet"]')];
    expect(sheets).toHaveLength(1);
    const href = sheets[0]?.getAttribute("href") ?? "";
    expect(href).toMatch(/^\/assets\/index-[\w-]+\.css$/);
    expect(doc.querySelectorAll("style")).toHaveLength(0);

    for (const path of [src, href]) expect(existsSync(join(out, path))).toBe(true);
  });

  it("leaves the math, the Markdown parser and the highlighter out of the first frame's files", () => {
    const entry = readFileSync(join(out, doc.querySelector("script")!.getAttribute("src")!), "utf8");
    const entrySheet = readFileSync(join(out, doc.querySelector('link[rel="stylesheet"]')!.getAttribute("href")!), "utf8");
    const chunks = readdirSync(join(out, "assets"))
      .filter((f) => f.endsWith(".js"))
      .map((f) => readFileSync(join(out, "assets", f), "utf8"))
      .join("\n");
    // A text each of the three libraries carries in its built code.
    for (const mark of ["KaTeX parse error", "Cannot close document", "Prism.languages"]) {
      expect(chunks, mark).toContain(mark);
      expect(entry, mark).not.toContain(mark);
    }
    expect(entrySheet).not.toContain("@font-face");
  });

  it("has a body of the two classes holding only an empty #root", () => {
    expect([...doc.body.classList]).toEqual(["antialiased", "overflow-hidden"]);
    expect([...doc.body.children].map((e) => e.id)).toEqual(["root"]);
    expect(doc.getElementById("root")?.childNodes).toHaveLength(0);
  });

  it("ships the images the document and the host refer to", () => {
    for (const name of ["icon.svg", "icon-white-bg.svg", "favicon.ico", "favicon.png"]) {
      expect(existsSync(join(out, name)), name).toBe(true);
    }
  });
});

describe("the built style sheets", () => {
  // The entry's sheet and those of chunks loaded on demand (the math's).
  const css = () =>
    readdirSync(join(out, "assets"))
      .filter((f) => f.endsWith(".css"))
      .map((f) => readFileSync(join(out, "assets", f), "utf8"))
      .join("\n");

  it("refers only to files the build emitted under /assets/", () => {
    const urls = [...css().matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)].map((m) => m[1] ?? "");
    expect(urls.length).toBeGreaterThan(0);
    for (const url of urls) {
      expect(url).toMatch(/^\/assets\//);
      expect(existsSync(join(out, url)), url).toBe(true);
    }
  });

  it("declares the math fonts in all three formats with blocking display", () => {
    const faces = css().match(/@font-face\s*\{[^}]*\}/g) ?? [];
    expect(faces.length).toBeGreaterThan(0);
    for (const face of faces) {
      expect(face).toMatch(/font-family:\s*"?KaTeX_/);
      expect(face).toMatch(/font-display:\s*block/);
      for (const ext of ["woff2", "woff", "ttf"]) expect(face).toMatch(new RegExp(`\\.${ext}\\)`));
    }
  });

  it("emits every font file of the math package under /assets/", () => {
    const shipped = readdirSync(join(ui, "node_modules/katex/dist/fonts"));
    const emitted = readdirSync(join(out, "assets"));
    // "KaTeX_Main-Bold.woff" is emitted as "KaTeX_Main-Bold-<hash>.woff".
    const unhashed = new Set(emitted.map((f) => f.replace(/-[\w-]{8}(\.\w+)$/, "$1")));
    const missing = shipped.filter((font) => !unhashed.has(font));
    expect(shipped.length).toBeGreaterThan(0);
    expect(missing).toEqual([]);
  });
});
