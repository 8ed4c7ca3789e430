import type { ComponentChildren, VNode } from "preact";
import type { Definition, List, ListItem, Nodes, Parent, Root } from "mdast";
import { CodeBlock } from "./code-block";
import { MathFormula } from "./math";
import { safeUrl } from "./safe-url";

export type Definitions = ReadonlyMap<string, Definition>;

export function collectDefinitions(root: Root): Map<string, Definition> {
  const found = new Map<string, Definition>();
  const walk = (node: Nodes) => {
    if (node.type === "definition") {
      // The first definition of a label wins, as in CommonMark.
      if (!found.has(node.identifier)) found.set(node.identifier, node);
      return;
    }
    if ("children" in node) for (const child of node.children) walk(child);
  };
  walk(root);
  return found;
}

// A fenced or indented block's element text, as an HTML renderer would hold it:
// the value plus the line break that ends its last line.
function blockCodeText(value: string): string {
  return value ? value + "\n" : "";
}

// Every code element goes through one rule, whichever syntax produced it: a
// class that names a language makes a code block, single-line text makes
// inline code, and anything else is a plain-text block.
function codeElement(text: string, lang: string | null | undefined, key?: number): VNode {
  const word = lang ? /language-(\w+)/.exec("language-" + lang)?.[1] : undefined;
  const code = text.endsWith("\n") ? text.slice(0, -1) : text;
  if (word) return <CodeBlock key={key} language={word} code={code} />;
  if (!text.includes("\n")) return <code key={key} class="md-inline-code">{text}</code>;
  return <CodeBlock key={key} language="text" code={code} />;
}

function isLoose(list: List): boolean {
  return Boolean(list.spread) || list.children.some((item) => item.spread);
}

function children(parent: Parent, defs: Definitions, tight = false): ComponentChildren[] {
  return parent.children.map((child, i) => renderNode(child as Nodes, defs, i, tight));
}

function renderListItem(item: ListItem, defs: Definitions, key: number, tight: boolean): VNode {
  return <li key={key}>{children(item, defs, tight)}</li>;
}

export function renderNode(node: Nodes, defs: Definitions, key?: number, tight = false): ComponentChildren {
  switch (node.type) {
    case "root":
      return children(node, defs);
    case "paragraph":
      // Paragraphs of a tight list item sit directly in the item.
      return tight ? children(node, defs) : <p key={key}>{children(node, defs)}</p>;
    case "heading": {
      const Tag = `h${node.depth}` as "h1";
      return <Tag key={key}>{children(node, defs)}</Tag>;
    }
    case "thematicBreak":
      return <hr key={key} />;
    case "blockquote":
      return <blockquote key={key}>{children(node, defs)}</blockquote>;
    case "list": {
      const loose = isLoose(node);
      const items = node.children.map((item, i) => renderListItem(item, defs, i, !loose));
      return node.ordered ? (
        <ol key={key} start={node.start ?? undefined}>
          {items}
        </ol>
      ) : (
        <ul key={key}>{items}</ul>
      );
    }
    case "listItem":
      return renderListItem(node, defs, key ?? 0, false);
    case "html":
      // Markup written in an answer is never interpreted.
      return node.value;
    case "code":
      if (node.lang === "math") return <MathFormula key={key} source={node.value} display />;
      return codeElement(blockCodeText(node.value), node.lang, key);
    case "inlineCode":
      // CommonMark turns line endings inside a code span into spaces, so a
      // code span never becomes a block.
      return codeElement(node.value.replace(/\r\n|\r|\n/g, " "), null, key);
    case "math":
      return <MathFormula key={key} source={node.value} display />;
    case "inlineMath":
      return <MathFormula key={key} source={node.value} display={node.data?.display === true} />;
    case "text":
      return node.value;
    case "emphasis":
      return <em key={key}>{children(node, defs)}</em>;
    case "strong":
      return <strong key={key}>{children(node, defs)}</strong>;
    case "break":
      return <br key={key} />;
    case "link":
      return (
        <a key={key} href={safeUrl(node.url)} title={node.title ?? undefined}>
          {children(node, defs)}
        </a>
      );
    case "image":
      return <img key={key} src={safeUrl(node.url)} alt={node.alt ?? ""} title={node.title ?? undefined} />;
    case "linkReference": {
      const def = defs.get(node.identifier);
      if (!def) return children(node, defs);
      return (
        <a key={key} href={safeUrl(def.url)} title={def.title ?? undefined}>
          {children(node, defs)}
        </a>
      );
    }
    case "imageReference": {
      const def = defs.get(node.identifier);
      if (!def) return node.alt ?? "";
      return <img key={key} src={safeUrl(def.url)} alt={node.alt ?? ""} title={def.title ?? undefined} />;
    }
    case "definition":
      return null;
    default:
      // Node types of extensions that are not enabled never occur; anything
      // unexpected shows its text rather than nothing.
      return "value" in node && typeof node.value === "string" ? node.value : null;
  }
}
