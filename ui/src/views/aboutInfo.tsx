// The About page's fixed content: author, profile links, support address and release notes.
// The release notes stay in English whatever the language.
import type { ReactNode } from "react";

export const SUPPORT_ADDRESS = "support@zarnowel.app";

export function authorName(language: string): string {
  return language === "es" ? "Equipo de Zarnowel" : "Zarnowel team";
}

export interface ProfileLink {
  label: string;
  url: string;
  glyph: "globe" | "chat";
}

export function profileLinks(language: string): ProfileLink[] {
  return [
    { label: "zarnowel.app", url: "https://zarnowel.app", glyph: "globe" },
    {
      label: language === "es" ? "Comunidad" : "Community",
      url: "https://community.zarnowel.app",
      glyph: "chat",
    },
  ];
}

export interface ReleaseNote {
  version: string;
  entries: ReactNode[];
}

export const RELEASE_NOTES: ReleaseNote[] = [
  {
    version: "v0.6",
    entries: [
      <>
        Dedicated in-app Help section with direct ticket dispatching to{" "}
        <code>{SUPPORT_ADDRESS}</code>.
      </>,
      "Diagnostic logging and screenshot attachments directly sent with support submissions.",
      <>
        Continuous background file logging (<code>zarnowel.log</code>) with automated 5MB size
        rotation.
      </>,
      "Detailed telemetry tracking for active peers, connections, DHT status, and network errors.",
      "One-click tracker restoration to default high-availability trackers.",
      "Adaptive input and form styling polished across Dark and Light themes.",
    ],
  },
  {
    version: "v0.5",
    entries: [
      "Sequential downloading mode for media playback during active transfers.",
      "Automatic first & last piece prioritization for media container initialization.",
      "Pre-download interactive file tree inspection with live size calculation and validation.",
      'In-place file selection editing through "Edit Files" without losing downloaded pieces.',
      "External video player integration running in isolated processes (VLC, MPV, system default).",
      'Segmented "Split by Files" view of the pieces tab with per-file piece ranges and progress.',
      "Streamlined Add Torrent dialog with direct download directory initialization.",
    ],
  },
  {
    version: "v0.4",
    entries: [
      "Added full Light Theme support with instant toggle in Settings.",
      "High-contrast visual design system tailored for light and dark environments.",
      "Synchronized theme persistence in application configuration.",
      "Updated client telemetry and UI polish across all transfer views.",
    ],
  },
  {
    version: "v0.3",
    entries: [
      "Dynamic on-the-fly individual file selection and state preservation.",
      "Real swarm telemetry: honest peer rates, protocol handshaking status, and discovered swarm queue.",
      "Enhanced verified pieces visualizer mapped to actual file progress intervals.",
      "Strict error handling and structured tracing diagnostics.",
      "Optimized peer monitors to avoid false notifications during initializing checks.",
    ],
  },
  {
    version: "v0.2",
    entries: [
      <>
        Added native OS drag and drop support for <code>.torrent</code> files and browser magnet
        links.
      </>,
      "Redesigned Settings modal with dedicated sidebar sections.",
      "Customizable and file-backed Master Trackers list with in-app editor.",
      "Automatic dedicated folder creation per downloaded torrent.",
      "Enhanced context menus and active vs. connecting peer categorizations.",
    ],
  },
  {
    version: "v0.1",
    entries: [
      "Initial release of Zarnowel.",
      "High-performance BitTorrent core with DHT, peer exchange, uTP and tracker support.",
      "Live speed metrics and upload/download bandwidth limiters.",
      "System tray integration and desktop download completion notifications.",
    ],
  },
];
