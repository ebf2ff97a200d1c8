// Filters over the transfer list and the immediate changes the page shows before the host answers.
import type { FilterId, GlobalStats, TorrentId, TorrentSummary } from "./types";

export const FILTER_IDS: readonly FilterId[] = [
  "all",
  "downloading",
  "seeding",
  "completed",
  "paused",
  "error",
];

export function matchesFilter(torrent: TorrentSummary, filter: string): boolean {
  switch (filter) {
    case "downloading":
      return torrent.state === "downloading" || torrent.state === "initializing";
    case "seeding":
      return torrent.state === "seeding";
    case "completed":
      return torrent.progress >= 100;
    case "paused":
      return torrent.state === "paused";
    case "error":
      return (
        torrent.state === "error" || (typeof torrent.error === "string" && torrent.error !== "")
      );
    default:
      return true;
  }
}

export function filterTorrents(torrents: TorrentSummary[], filter: string): TorrentSummary[] {
  if (!FILTER_IDS.includes(filter as FilterId) || filter === "all") return torrents;
  return torrents.filter((torrent) => matchesFilter(torrent, filter));
}

export function countByFilter(torrents: TorrentSummary[]): Record<FilterId, number> {
  const counts = { all: 0, downloading: 0, seeding: 0, completed: 0, paused: 0, error: 0 };
  for (const torrent of torrents) {
    for (const id of FILTER_IDS) {
      if (matchesFilter(torrent, id)) counts[id] += 1;
    }
  }
  return counts;
}

function withRows(stats: GlobalStats, torrents: TorrentSummary[]): GlobalStats {
  let downloads = 0;
  let seeds = 0;
  for (const torrent of torrents) {
    if (torrent.state === "downloading" || torrent.state === "initializing") downloads += 1;
    else if (torrent.state === "seeding") seeds += 1;
  }
  return { ...stats, torrents, active_downloads: downloads, active_seeds: seeds };
}

function resumedState(torrent: TorrentSummary): string {
  return torrent.progress >= 100 ? "seeding" : "initializing";
}

export function applyPause(stats: GlobalStats, id: TorrentId): GlobalStats {
  return withRows(
    stats,
    stats.torrents.map((t) =>
      t.id === id ? { ...t, state: "paused", download_speed: 0, upload_speed: 0, eta: null } : t,
    ),
  );
}

export function applyResume(stats: GlobalStats, id: TorrentId): GlobalStats {
  return withRows(
    stats,
    stats.torrents.map((t) => (t.id === id ? { ...t, state: resumedState(t) } : t)),
  );
}

export function applyPauseAll(stats: GlobalStats): GlobalStats {
  const torrents = stats.torrents.map((t) => ({
    ...t,
    state: t.state === "error" ? "error" : "paused",
    download_speed: 0,
    upload_speed: 0,
    eta: null,
  }));
  return {
    ...stats,
    torrents,
    total_download_speed: 0,
    total_upload_speed: 0,
    active_downloads: 0,
    active_seeds: 0,
  };
}

export function applyResumeAll(stats: GlobalStats): GlobalStats {
  return withRows(
    stats,
    stats.torrents.map((t) => (t.state === "paused" ? { ...t, state: resumedState(t) } : t)),
  );
}

export function applyDelete(stats: GlobalStats, id: TorrentId): GlobalStats {
  const torrents = stats.torrents.filter((t) => t.id !== id);
  return { ...withRows(stats, torrents), total_torrents: torrents.length };
}
