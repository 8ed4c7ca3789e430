import { useEffect, useReducer } from "preact/hooks";

// Drawing answers takes three large pieces that most first frames do not
// need: the Markdown parser with its renderer, KaTeX with its style sheet, and
// Prism. Each is a chunk of the bundle, served from the host's embedded files
// like the bundle itself, loaded the first time something is drawn that needs
// it; what waited for a piece draws itself again when it arrives.
const loaders = {
  markdown: () => import("./markdown"),
  math: () => import("./typeset"),
  code: () => import("../prism"),
};

export type Piece = keyof typeof loaders;
type Modules = { [P in Piece]: Awaited<ReturnType<(typeof loaders)[P]>> };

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
    pending = loaders[piece]().then(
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

// The pieces that drawing these answers needs. It may name a piece that
// turns out to be unused (a dollar sign outside math, an indented list
// line), never miss one: a restored chat is drawn only once they are in.
export function piecesFor(answers: readonly string[]): Piece[] {
  if (answers.length === 0) return [];
  const needed: Piece[] = ["markdown"];
  if (answers.some((text) => text.includes("$") || /^ {0,3}(`{3,}|~{3,}) *math\b/im.test(text))) needed.push("math");
  if (answers.some((text) => /^ {0,3}(`{3,}|~{3,})|^(?: {4}|\t)/m.test(text))) needed.push("code");
  return needed;
}

export function loadPiecesFor(answers: readonly string[]): Promise<void> {
  return Promise.all(piecesFor(answers).map(loadPiece)).then(() => {});
}

// For measurements and tests that are about drawing, not about loading.
export function loadAllPieces(): Promise<void> {
  return Promise.all((Object.keys(loaders) as Piece[]).map(loadPiece)).then(() => {});
}
