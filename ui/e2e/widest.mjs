// The rows and the detail with the widest texts the formatters can produce, shared by the width
// sweeps in Chromium and in WebKitGTK.
import { row, statsOf } from "./support.mjs";

const KiB = 1024;
const MiB = 1024 * KiB;
const LONG_NAME = "Very.Long.Release.Name.".repeat(9).slice(0, 200);
const ARABIC = "مجموعة المحاضرات العربية الكاملة - ".repeat(4);
const U32 = 4294967295;

// Rows with the widest figures: sizes and speeds of the form "1023.9 KB", the longest state,
// the largest remaining times, peer counts and ratios the back end can send, and counts of four
// digits in every place.
export const WIDEST = statsOf([
  row(1, {
    name: LONG_NAME,
    state: "initializing",
    progress: 100,
    progress_bytes: 1023.9 * MiB,
    total_bytes: 1023.9 * MiB,
    download_speed: 1023.9 * KiB,
    upload_speed: 1023.9 * KiB,
    eta: "999h 59m",
    peers_connected: 9999,
    seeders: 9999,
    leechers: 9999,
    ratio: 999.99,
    file_count: 9999,
    has_video: true,
  }),
  row(2, {
    name: LONG_NAME,
    progress: 99.9,
    progress_bytes: 1023.9 * 1024 ** 4,
    total_bytes: 2 ** 64,
    download_speed: 1023.9 * MiB,
    upload_speed: 1023.9 * MiB,
    eta: "305419896h 27m",
    peers_connected: U32,
    seeders: U32,
    leechers: 2 * U32,
    ratio: 1.8e19,
    file_count: 2,
    has_video: true,
  }),
  row(3, {
    name: ARABIC,
    state: "paused",
    progress: 0,
    progress_bytes: 0,
    download_speed: 0,
    upload_speed: 0,
    eta: null,
    peers_connected: 0,
    seeders: 0,
    leechers: 0,
    ratio: 100,
  }),
  row(4, { state: "seeding", eta: "59m 59s", ratio: 0 }),
  row(5, { state: "error", eta: null, error: "Torrent encountered an error" }),
]);

// The detail of row 1 with the widest figures of every tab: four-digit file and peer counts, the
// most pieces a torrent may have, sizes and speeds of the form "1023.9 KB", long file names,
// addresses and tracker URLs, and every tracker status the back end writes.
const PIECES = 2097152;
const FILE_COUNT = 1200;
const longFile = (index, suffix) =>
  `Season ${index}/${"Very.Long.Episode.Title.".repeat(8)}${index}.${suffix}`;
export const DETAIL = {
  summary: { ...WIDEST.torrents[1], save_path: `/home/me/Downloads/${LONG_NAME}` },
  files: Array.from({ length: FILE_COUNT }, (_, id) => ({
    id,
    filename: id === 2 ? `${ARABIC}.mkv` : longFile(id, id % 2 ? "txt" : "mkv"),
    length: 1023.9 * MiB,
    progress_bytes: id % 3 ? 1023.9 * MiB : 1023.9 * KiB,
    included: id !== 3,
    is_video: id % 2 === 0,
  })),
  pieces_total: PIECES,
  pieces_completed: PIECES,
  piece_length: 16 * MiB,
  piece_states: Array.from({ length: 3000 }, (_, i) => i % 3 !== 0),
  peers: [
    ...Array.from({ length: 6 }, (_, i) => ({
      addr: `Swarm Peer #${1000 - i} (Encrypted uTP/TCP)`,
      client: "BitTorrent Peer [Active Session]",
      down_speed: 1023.9 * KiB,
      up_speed: 1023.9 * KiB,
    })),
    ...Array.from({ length: 3 }, (_, i) => ({
      addr: `Connecting Peer #${1000 - i}`,
      client: "Performing Protocol Handshake...",
      down_speed: 0,
      up_speed: 0,
    })),
    {
      addr: `Swarm Discovered Pool: ${U32} in queue (${U32} total seen)`,
      client: "PEX / DHT / Tracker Candidate Pool",
      down_speed: 0,
      up_speed: 0,
    },
  ],
  trackers: [
    { url: "DHT (Mainline Kademlia)", status: "Working (Connected)" },
    { url: "PEX (Peer Exchange)", status: "Idle" },
    { url: "LSD (Local Service Discovery)", status: "Working" },
    ...["Announced / Active", "Standby"].map((status, i) => ({
      url: `udp://tracker-${i}.${"very-long-host-name.".repeat(4)}example.org:6969/announce`,
      status,
    })),
  ],
};
