import { openLink } from "./open-link";

// Addresses that leave the program: the host hands them to the system's
// default handler, a plain browser opens them in a new tab.
const OUTSIDE = new Set(["http:", "https:", "mailto:", "tel:"]);

export type LinkOpener = (url: string) => void;

const defaultOpener: LinkOpener = (url) => void openLink(url);

/*
 * Clicks on links inside an answer. The window must never follow one: the
 * app's origin answers every unknown path with the document itself, so a
 * relative address, or the empty one a disallowed address is drawn with,
 * would load a fresh copy of the interface and lose the unsent text, a
 * streaming answer and the open view. So every click on a link is taken
 * here, whatever the button or modifier: a fragment scrolls within the page,
 * an outside address is opened outside, anything else does nothing.
 */
export function onAnswerLinkClick(event: MouseEvent, open: LinkOpener = defaultOpener): void {
  const target = event.target;
  if (!(target instanceof Element)) return;
  const anchor = target.closest("a");
  if (!anchor || !(event.currentTarget instanceof Node) || !event.currentTarget.contains(anchor)) return;
  event.preventDefault();
  // Only the primary and middle buttons open anything; the others just must
  // not navigate.
  if (event.button !== 0 && event.button !== 1) return;
  // The address as written: the resolved `href` would turn a relative one
  // into an address of the app's own origin.
  const written = anchor.getAttribute("href") ?? "";
  if (written.startsWith("#")) {
    scrollToFragment(anchor.ownerDocument, written.slice(1));
    return;
  }
  let url: URL;
  try {
    url = new URL(written);
  } catch {
    return;
  }
  if (OUTSIDE.has(url.protocol)) open(url.href);
}

function scrollToFragment(doc: Document, fragment: string): void {
  let id = fragment;
  try {
    id = decodeURIComponent(fragment);
  } catch {
    // A malformed escape names the fragment as written.
  }
  if (id === "") return;
  doc.getElementById(id)?.scrollIntoView?.({ behavior: "smooth", block: "start" });
}
