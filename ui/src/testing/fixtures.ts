// Transfer rows for tests, with every field filled and overridable.
import type { GlobalStats, TorrentSummary } from "../types";

export function row(id: number, fields: Partial<TorrentSummary> = {}): TorrentSummary {
  return {
    id,
    info_hash: id.toString(16).padStart(40, "0"),
    name: `Torrent ${id}`,
    state: "downloading",
    progress: 50,
    progress_bytes: 512,
    total_bytes: 1024,
    uploaded_bytes: 0,
    download_speed: 1000,
    upload_speed: 200,
    eta: "5m",
    seeders: 1,
    leechers: 2,
    peers_connected: 3,
    ratio: 0,
    save_path: `/downloads/t${id}`,
    error: null,
    file_count: 1,
    has_video: false,
    ...fields,
  };
}

export function statsOf(
  torrents: TorrentSummary[],
  totals: Partial<GlobalStats> = {},
): GlobalStats {
  return {
    total_download_speed: 0,
    total_upload_speed: 0,
    active_downloads: 0,
    active_seeds: 0,
    total_torrents: torrents.length,
    torrents,
    ...totals,
  };
}
