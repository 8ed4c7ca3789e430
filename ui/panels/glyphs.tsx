// Line icons of the models page and the settings panel. Each draws in the
// current text colour so that buttons and rows tint them by theme.
import type { ComponentChildren } from "preact";

interface GlyphProps {
  size?: number;
  class?: string;
}

function glyph(children: ComponentChildren) {
  return function Glyph({ size = 16, class: className }: GlyphProps) {
    return (
      <svg
        class={className}
        width={size}
        height={size}
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        stroke-width="2"
        stroke-linecap="round"
        stroke-linejoin="round"
        aria-hidden="true"
      >
        {children}
      </svg>
    );
  };
}

export const RefreshGlyph = glyph(
  <>
    <path d="M20 11a8 8 0 0 0-14.3-4.9L4 8" />
    <path d="M4 3v5h5" />
    <path d="M4 13a8 8 0 0 0 14.3 4.9L20 16" />
    <path d="M20 21v-5h-5" />
  </>,
);
export const ArrowRightGlyph = glyph(<path d="M5 12h14M13 6l6 6-6 6" />);
export const ArrowLeftGlyph = glyph(<path d="M19 12H5M11 6l-6 6 6 6" />);
export const FolderGlyph = glyph(<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z" />);
export const PlusGlyph = glyph(<path d="M12 5v14M5 12h14" />);
export const DownloadGlyph = glyph(
  <>
    <path d="M12 4v11M7 10l5 5 5-5" />
    <path d="M4 19h16" />
  </>,
);
export const LayersGlyph = glyph(
  <>
    <path d="M12 3 3 8l9 5 9-5z" />
    <path d="m3 13 9 5 9-5" />
  </>,
);
export const ProcessorGlyph = glyph(
  <>
    <rect x="6" y="6" width="12" height="12" rx="1.5" />
    <rect x="9.5" y="9.5" width="5" height="5" />
    <path d="M9 2v4M15 2v4M9 18v4M15 18v4M2 9h4M2 15h4M18 9h4M18 15h4" />
  </>,
);
export const BubbleGlyph = glyph(<path d="M21 12a8 8 0 0 1-11.6 7.1L4 20.5l1.4-4.9A8 8 0 1 1 21 12z" />);
export const CrossGlyph = glyph(<path d="M6 6l12 12M18 6 6 18" />);
export const ExternalGlyph = glyph(
  <>
    <path d="M14 4h6v6M20 4l-9 9" />
    <path d="M18 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 4 18.5v-11A1.5 1.5 0 0 1 5.5 6H10" />
  </>,
);
export const BoxGlyph = glyph(
  <>
    <path d="M21 7.5 12 3 3 7.5v9L12 21l9-4.5z" />
    <path d="M3 7.5 12 12l9-4.5M12 12v9" />
  </>,
);
export const SlidersGlyph = glyph(
  <>
    <path d="M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0" />
    <circle cx="16" cy="6" r="2" />
    <circle cx="10" cy="12" r="2" />
    <circle cx="18" cy="18" r="2" />
  </>,
);
export const BellGlyph = glyph(
  <>
    <path d="M6 9a6 6 0 0 1 12 0c0 6 2.5 7.5 2.5 7.5h-17S6 15 6 9" />
    <path d="M10.3 20a2 2 0 0 0 3.4 0" />
  </>,
);
export const ShareGlyph = glyph(
  <>
    <circle cx="18" cy="5" r="2.5" />
    <circle cx="6" cy="12" r="2.5" />
    <circle cx="18" cy="19" r="2.5" />
    <path d="m8.2 13.3 7.6 4.4M15.8 6.3l-7.6 4.4" />
  </>,
);
export const StarGlyph = glyph(<path d="m12 3 2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z" />);
export const HelpGlyph = glyph(
  <>
    <circle cx="12" cy="12" r="9" />
    <path d="M9.5 9.3a2.6 2.6 0 0 1 5 .9c0 1.8-2.5 2.4-2.5 3.8M12 17.2h0" />
  </>,
);
export const DocumentGlyph = glyph(
  <>
    <path d="M14 3H6.5A1.5 1.5 0 0 0 5 4.5v15A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V8z" />
    <path d="M14 3v5h5M9 13h6M9 17h6" />
  </>,
);
export const ShieldGlyph = glyph(<path d="M12 3 4.5 6v5.5c0 4.6 3.2 8.1 7.5 9.5 4.3-1.4 7.5-4.9 7.5-9.5V6z" />);
