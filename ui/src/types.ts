// The records the host hands to the page, with the host's own JSON keys.

export type TorrentId = number;

export type TorrentState = "initializing" | "downloading" | "seeding" | "paused" | "error";

export interface TorrentSummary {
  id: TorrentId;
  info_hash: string;
  name: string;
  state: TorrentState | string;
  progress: number;
  progress_bytes: number;
  total_bytes: number;
  uploaded_bytes: number;
  download_speed: number;
  upload_speed: number;
  eta: string | null;
  seeders: number;
  leechers: number;
  peers_connected: number;
  ratio: number;
  save_path: string;
  error: string | null;
  file_count: number;
  has_video: boolean;
}

export interface FileInfoItem {
  id: number;
  filename: string;
  length: number;
  progress_bytes: number;
  included: boolean;
  is_video: boolean;
}

export interface PeerInfoItem {
  addr: string;
  client: string;
  down_speed: number;
  up_speed: number;
}

export interface TrackerInfoItem {
  url: string;
  status: string;
}

export interface GlobalStats {
  total_download_speed: number;
  total_upload_speed: number;
  active_downloads: number;
  active_seeds: number;
  total_torrents: number;
  torrents: TorrentSummary[];
}

export interface TorrentDetail {
  summary: TorrentSummary;
  files: FileInfoItem[];
  pieces_total: number;
  pieces_completed: number;
  piece_length: number;
  piece_states: boolean[];
  trackers: TrackerInfoItem[];
  peers: PeerInfoItem[];
}

export interface TorrentMetadataPreview {
  name: string;
  total_size: number;
  info_hash: string;
  files: FileInfoItem[];
  trackers: string[];
}

export interface AppConfig {
  download_dir: string;
  download_limit_kbps: number | null;
  upload_limit_kbps: number | null;
  close_to_tray: boolean;
  auto_start_seeding: boolean;
  notify_on_finished: boolean;
  language: string;
  theme: string;
  external_player_path: string | null;
  sequential_download: boolean;
  prioritize_first_last_pieces: boolean;
}

export type FilterId = "all" | "downloading" | "seeding" | "completed" | "paused" | "error";

export const EMPTY_STATS: GlobalStats = {
  total_download_speed: 0,
  total_upload_speed: 0,
  active_downloads: 0,
  active_seeds: 0,
  total_torrents: 0,
  torrents: [],
};
