// Whether a model fits this computer's free memory, or only with the memory
// the other computers lend. A model's size stands for what it needs; where
// either figure is not known nothing is judged.

/** A size as the catalog and the host's listing write it ("4.9 GB", "780 MB"), in bytes; null for anything else. */
export function sizeBytes(text: string): number | null {
  const match = /^(\d+(?:\.\d+)?) (MB|GB)$/.exec(text.trim());
  if (!match) return null;
  return Number(match[1]) * (match[2] === "GB" ? 1024 ** 3 : 1024 ** 2);
}

export type Fit = "fits" | "fits-pooled" | "too-large" | "unknown";

export function judgeFit(modelBytes: number | null, freeBytes: number | null, pooled: number | null): Fit {
  if (modelBytes === null || freeBytes === null) return "unknown";
  if (modelBytes <= freeBytes) return "fits";
  if (pooled !== null && modelBytes <= freeBytes + pooled) return "fits-pooled";
  return "too-large";
}

/** What a model's card says of its fit; null where there is nothing to say. */
export function fitLine(fit: Fit): string | null {
  if (fit === "fits-pooled") return "Fits with pooled memory";
  if (fit === "too-large") return "Larger than this computer's free memory";
  return null;
}
