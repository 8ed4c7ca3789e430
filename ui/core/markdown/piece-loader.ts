import type { VNode } from "preact";
import { useEffect, useReducer } from "preact/hooks";

// Drawing answers takes three large pieces that most first frames do not
// need: the Markdown parser with its renderer, KaTeX with its style sheet, and
// Prism. Each is a chunk of the bundle, served from the host's embedded files
// like the bundle itself, loaded the first time something is drawn that needs
// it; what waited for a piece draws itself again when it arrives.
//
// The loaders are handed in by pieces.ts, which names the chunks; what draws
// with a piece asks for it here by name. So no renderer imports the table of
// renderers, and the imports form no circle.
export interface Modules {
  markdown: { Markdown: (props: { text: string }) => VNode };
  math: { typeset(source: string, display: boolean): { html: string } | { error: string } };
  code: { highlight(code: string, language: string): string | null };
}

export type Piece = keyof Modules;
export type Loaders = { [P in Piece]: () => Promise<Modules[P]> };

let loaders: Loaders | null = null;

/** Names where each piece is loaded from; done once, before anything is drawn. */
export function registerPieces(table: Loaders): void {
  loaders = table;
}

const modules: Partial<Modules> = {};
const failed = new Set<Piece>();
const loading = new Map<Piece, Promise<void>>();
const waiting = new Set<() => void>();

// Starts loading `piece` unless it is there or already on its way. Settles
// once it has arrived or failed; a failed piece is not asked for again, so
// what needs it keeps its fallback instead of retrying on every redraw.
export function loadPiece(piece: Piece): Promise<void> {
  if (modules[piece] || failed.has(piece)) return Promise.resolve();
  let pending = loading.get(piece);
  if (!pending) {
    const load = loaders?.[piece] ?? (() => Promise.reject(new Error("no loader registered")));
    pending = load().then(
      (module) => {
        (modules as Record<Piece, unknown>)[piece] = module;
      },
      (error: unknown) => {
        failed.add(piece);
        console.error(`could not load the ${piece} renderer`, error);
      },
    );
    pending = pending.finally(() => {
      loading.delete(piece);
      for (const wake of [...waiting]) wake();
    });
    loading.set(piece, pending);
  }
  return pending;
}

// The module of `piece`, undefined while it loads, or null when it could not
// be loaded. Asking starts the load; the component draws again on arrival.
export function usePiece<P extends Piece>(piece: P): Modules[P] | null | undefined {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const module = modules[piece] as Modules[P] | undefined;
  const settled = module !== undefined || failed.has(piece);
  if (!settled) void loadPiece(piece);
  useEffect(() => {
    if (settled) return;
    const wake = () => {
      if (modules[piece] !== undefined || failed.has(piece)) redraw(0);
    };
    waiting.add(wake);
    wake(); // it may have arrived between drawing and now
    return () => void waiting.delete(wake);
  }, [piece, settled]);
  return module ?? (failed.has(piece) ? null : undefined);
}
