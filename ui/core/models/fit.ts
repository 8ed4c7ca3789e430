// Whether a model fits this computer's free memory, or only with the memory
// the other computers lend, and where the engine will run it. A model needs
// its size and its context (where the catalog says what a token of context
// costs); where a figure is not known nothing is judged.
import type { Gpu } from "../bridge/commands";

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

/** Tokens of context the need is counted for when the engine chooses: its smallest. */
export const AUTO_CONTEXT_TOKENS = 2048;

// Bytes per key or value element relative to 16-bit floats: an 8-bit block
// of 32 values with its 16-bit scale.
const COMPACT_SHARE = 34 / 32 / 2;

export interface ContextChoice {
  contextWindow: number | null;
  contextMemory: "full" | "compact";
}

/** What a model needs with its context as the settings choose it. */
export function needBytes(
  modelBytes: number | null,
  shape: { contextBytesPerToken: number } | null,
  choice: ContextChoice,
): number | null {
  if (modelBytes === null) return null;
  if (shape === null) return modelBytes;
  const tokens = choice.contextWindow ?? AUTO_CONTEXT_TOKENS;
  const share = choice.contextMemory === "compact" ? COMPACT_SHARE : 1;
  return modelBytes + tokens * shape.contextBytesPerToken * share;
}

export type Placement = "gpu" | "partly" | "processor";

// What the engine leaves free on a GPU when it fits a model (its default
// margin), so a model that would fill the last megabytes is not called whole.
export const GPU_MARGIN_BYTES = 1024 ** 3;

export interface DeviceChoice {
  device: string | null;
  gpuLayers: number | null;
}

/** The GPU a start would use: the one named, else the one with most free memory; null: the processor. */
export function chosenGpu(gpus: readonly Gpu[], choice: Pick<DeviceChoice, "device">): Gpu | null {
  if (choice.device === "cpu") return null;
  if (choice.device !== null) return gpus.find((g) => g.name === choice.device) ?? null;
  return gpus.reduce<Gpu | null>((best, g) => (best === null || g.free_bytes > best.free_bytes ? g : best), null);
}

/**
 * Where a model will run: wholly on the GPU when it and its context fit in
 * what the GPU has free, partly when at least one layer's share does, else on
 * the processor; a layer count the user set is taken as it is. Null where
 * nothing can be said (the GPUs or the need not known).
 */
export function judgePlacement(
  need: number | null,
  layers: number | null,
  gpus: readonly Gpu[] | null,
  choice: DeviceChoice,
): Placement | null {
  if (gpus === null) return null;
  const gpu = chosenGpu(gpus, choice);
  if (gpu === null || choice.gpuLayers === 0) return "processor";
  if (choice.gpuLayers !== null) return layers !== null && choice.gpuLayers >= layers ? "gpu" : "partly";
  if (need === null) return null;
  const room = gpu.free_bytes - GPU_MARGIN_BYTES;
  if (need <= room) return "gpu";
  return room >= need / (layers ?? 10) ? "partly" : "processor";
}

export function placementLine(placement: Placement): string {
  if (placement === "gpu") return "On the GPU";
  if (placement === "partly") return "Partly on the GPU";
  return "On the processor";
}
