// Must run before the Prism core loads: without it Prism highlights every code
// element of the page by itself once the document has loaded.
const scope = globalThis as { Prism?: { manual?: boolean } };
scope.Prism = { ...scope.Prism, manual: true };
export {};
