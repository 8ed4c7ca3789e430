// The interface's linter: typescript-eslint's recommended rules and the
// layers' import boundaries. The floors, from the bottom: core (the shared
// ground: bridge, controller, models, markdown and the core views), panels
// (one folder per panel), and app (the root layout and the entry, which
// compose them). An import points down or within a floor, never up; a panel
// does not reach into another one.
import js from "@eslint/js";
import globals from "globals";
import tseslint from "typescript-eslint";

// Relative imports only: the interface has no path aliases.
const intoPanelsOrApp = { regex: "^(\\.\\./)+(panels|app)(/|$)", message: "core lies below panels and app: it never imports them." };
const intoApp = { regex: "^(\\.\\./)+app(/|$)", message: "Only the entry imports the app root." };
const intoAnotherPanel = {
  regex: "^\\.\\./(?!\\.\\.(/|$))[^/]+/",
  message: "A panel does not import another panel's files; what two panels share belongs in core.",
};

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "test/bench/stream/out/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    // The test scripts and tools run in Node and hand functions to the browser.
    files: ["**/*.{js,mjs}"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    files: ["**/*.{ts,tsx}"],
    rules: {
      // TypeScript checks these itself, more precisely.
      "no-undef": "off",
      // A variable a callback reads before its one assignment stays `let`.
      "prefer-const": ["error", { ignoreReadBeforeAssign: true }],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" }],
    },
  },
  {
    files: ["core/**/*.{ts,tsx}"],
    rules: { "no-restricted-imports": ["error", { patterns: [intoPanelsOrApp] }] },
  },
  {
    files: ["panels/**/*.{ts,tsx}"],
    rules: { "no-restricted-imports": ["error", { patterns: [intoApp, intoAnotherPanel] }] },
  },
);
