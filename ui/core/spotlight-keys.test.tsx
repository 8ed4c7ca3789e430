import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render } from "@testing-library/preact";
import { Header } from "./header";
import { onLinux, spotlightKeys } from "./spotlight-keys";

afterEach(cleanup);

describe("the spotlight keys the header names", () => {
  it.each([
    ["the Linux web view", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", true],
    ["the Windows web view", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0", false],
    ["Android", "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36", false],
  ])("%s counts as Linux: %s", (_name, userAgent, linux) => {
    expect(onLinux(userAgent)).toBe(linux);
  });

  it.each([
    { linux: true, labels: ["Alt+Space", "Ctrl+K"], title: "Open Spotlight Bar (Alt + Space or Ctrl + K)" },
    { linux: false, labels: ["Alt+Space"], title: "Open Spotlight Bar (Alt + Space)" },
  ])("on Linux: $linux, the button shows $labels", ({ linux, labels, title }) => {
    const onOpenSpotlight = vi.fn();
    const state = { sidebarOpen: true, view: "chat", selectedModel: "gemma-2b", engineOnline: true, engineStarting: false, theme: "light" } as const;
    const noop = () => {};
    const view = render(
      <Header
        state={state}
        title="orvane"
        spotlightKeys={spotlightKeys(linux)}
        onToggleSidebar={noop}
        onStartEngine={noop}
        onToggleTheme={noop}
        onOpenSettings={noop}
        onBackToChat={noop}
        onOpenSpotlight={onOpenSpotlight}
      />,
    );
    const button = view.getByTitle(title);
    expect([...button.querySelectorAll(".header-spotlight-key")].map((k) => k.textContent)).toEqual(labels);
    fireEvent.click(button);
    expect(onOpenSpotlight).toHaveBeenCalledTimes(1);
  });
});
