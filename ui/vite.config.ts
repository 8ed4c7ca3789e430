import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";
import { fileURLToPath } from "node:url";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// The entry document lives in assets/ with the static files served beside it
// (assets/public); the build output is what the host embeds.
export default defineConfig({
  root: here("./assets"),
  publicDir: here("./assets/public"),
  plugins: [preact()],
  build: {
    outDir: here("./dist"),
    emptyOutDir: true,
    assetsDir: "assets",
    // Fonts stay files: the host serves them from its asset table.
    assetsInlineLimit: 0,
  },
  server: { fs: { allow: [here("."), here("../src/models")] } },
  test: {
    root: here("."),
    include: ["app/**/*.test.{ts,tsx}", "core/**/*.test.{ts,tsx}", "panels/**/*.test.{ts,tsx}", "test/unit/**/*.test.{ts,tsx}"],
    environment: "happy-dom",
  },
});
