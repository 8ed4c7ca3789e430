import { loadPiece, registerPieces, type Loaders, type Piece } from "./piece-loader";

export { usePiece, type Piece } from "./piece-loader";

// Each of the three large pieces is a chunk of its own, loaded on first use.
const loaders: Loaders = {
  markdown: () => import("./markdown"),
  math: () => import("./typeset"),
  code: () => import("./prism"),
};
registerPieces(loaders);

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
