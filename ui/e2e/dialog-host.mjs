// A fuller fake host for the dialog tests: besides fixed answers and failures it keeps the
// settings and the tracker list, answers transfer details by id, answers the native pickers,
// and can hold a command's answer back until the test releases it.
import { row, statsOf } from "./support.mjs";

const MIB = 1024 * 1024;

export const DEFAULT_TRACKERS = [
  "udp://tracker.opentrackr.org:1337/announce",
  "udp://open.stealth.si:80/announce",
  "udp://exodus.desync.com:6969/announce",
];

export const CONFIG = {
  download_dir: "/home/me/Downloads",
  download_limit_kbps: null,
  upload_limit_kbps: 250,
  close_to_tray: true,
  auto_start_seeding: true,
  notify_on_finished: true,
  language: "en",
  theme: "dark",
  external_player_path: null,
  sequential_download: false,
  prioritize_first_last_pieces: false,
};

export const STATS = statsOf(
  [
    row(1, {
      name: "Big Buck Bunny 1080p",
      progress: 38.9,
      progress_bytes: 352 * MIB,
      total_bytes: 904 * MIB + 1234,
      file_count: 4,
      has_video: true,
      ratio: 0.42,
      save_path: "/home/me/Downloads/Big Buck Bunny 1080p",
    }),
    row(2, {
      name: "Sintel 4K",
      state: "seeding",
      progress: 100,
      progress_bytes: 3 * 1024 * MIB,
      total_bytes: 3 * 1024 * MIB,
      download_speed: 0,
      eta: null,
      file_count: 2,
      has_video: true,
      save_path: "/home/me/Downloads/Sintel 4K",
    }),
  ],
  { total_download_speed: 1000, total_upload_speed: 400, active_downloads: 1, active_seeds: 1 },
);

function pieceStates(total, runs) {
  const states = new Array(total).fill(false);
  for (const [from, to] of runs) for (let i = from; i <= to && i < total; i += 1) states[i] = true;
  return states;
}

export function bunnyDetail(overrides = {}) {
  const files = [
    {
      id: 0,
      filename: "Big Buck Bunny/bbb_1080p.mkv",
      length: 700 * MIB,
      progress_bytes: 350 * MIB,
      included: true,
      is_video: true,
    },
    {
      id: 1,
      filename: "Big Buck Bunny/extras/making_of.mp4",
      length: 200 * MIB,
      progress_bytes: 0,
      included: false,
      is_video: true,
    },
    {
      id: 2,
      filename: "Big Buck Bunny/poster.jpg",
      length: 2 * MIB,
      progress_bytes: 2 * MIB,
      included: true,
      is_video: false,
    },
    {
      id: 3,
      filename: "Big Buck Bunny/readme.txt",
      length: 1234,
      progress_bytes: 0,
      included: true,
      is_video: false,
    },
  ];
  return {
    summary: STATS.torrents[0],
    files,
    pieces_total: 227,
    pieces_completed: 88,
    piece_length: 4 * MIB,
    piece_states: pieceStates(227, [
      [0, 87],
      [225, 225],
    ]),
    trackers: [
      { url: "DHT (Mainline Kademlia)", status: "Working (Connected)" },
      { url: "PEX (Peer Exchange)", status: "Working (Connected)" },
      { url: "LSD (Local Service Discovery)", status: "Working" },
      { url: "udp://tracker.opentrackr.org:1337/announce", status: "Announced / Active" },
      { url: "udp://open.stealth.si:80/announce", status: "Standby" },
    ],
    peers: [
      {
        addr: "Swarm Peer #1 (Encrypted uTP/TCP)",
        client: "BitTorrent Peer [Active Session]",
        down_speed: 512000,
        up_speed: 20000,
      },
      {
        addr: "Swarm Peer #2 (Encrypted uTP/TCP)",
        client: "BitTorrent Peer [Active Session]",
        down_speed: 512000,
        up_speed: 20000,
      },
      {
        addr: "Connecting Peer #1",
        client: "Performing Protocol Handshake...",
        down_speed: 0,
        up_speed: 0,
      },
      {
        addr: "Swarm Discovered Pool: 40 in queue (90 total seen)",
        client: "PEX / DHT / Tracker Candidate Pool",
        down_speed: 0,
        up_speed: 0,
      },
    ],
    ...overrides,
  };
}

export function sintelDetail() {
  return {
    summary: STATS.torrents[1],
    files: [
      {
        id: 0,
        filename: "Sintel/sintel_4k.mp4",
        length: 3 * 1024 * MIB - 4096,
        progress_bytes: 3 * 1024 * MIB - 4096,
        included: true,
        is_video: true,
      },
      {
        id: 1,
        filename: "Sintel/sintel.srt",
        length: 4096,
        progress_bytes: 4096,
        included: true,
        is_video: false,
      },
    ],
    pieces_total: 768,
    pieces_completed: 768,
    piece_length: 4 * MIB,
    piece_states: new Array(768).fill(true),
    trackers: [{ url: "DHT (Mainline Kademlia)", status: "Idle" }],
    peers: [],
  };
}

export const PREVIEW = {
  name: "Tears of Steel",
  total_size: 1536 * MIB + 52000,
  info_hash: "c9e15763f722f23e98a29decdfae341b98d53056",
  files: [
    {
      id: 0,
      filename: "Tears of Steel/tears_of_steel_1080p.mkv",
      length: 1536 * MIB,
      progress_bytes: 0,
      included: true,
      is_video: true,
    },
    {
      id: 1,
      filename: "Tears of Steel/subtitles_en.srt",
      length: 40000,
      progress_bytes: 0,
      included: true,
      is_video: false,
    },
    {
      id: 2,
      filename: "Tears of Steel/README.txt",
      length: 12000,
      progress_bytes: 0,
      included: true,
      is_video: false,
    },
  ],
  trackers: [],
};

function dialogHostScript(initial) {
  const host = {
    config: initial.config,
    stats: initial.stats,
    details: initial.details ?? {},
    trackers: initial.trackers,
    defaultTrackers: initial.defaultTrackers,
    preview: initial.preview ?? null,
    previews: initial.previews ?? {},
    fail: {},
    answers: {},
    held: {},
    delivered: [],
    picker: null,
    pickerFail: null,
    openUrlFail: null,
    calls: [],
  };
  // Holds every later call of `cmd` (with `id`, only the calls for that transfer) until
  // host.release(cmd); "open-dialog" holds the pickers. host.delivered lists, in order, the
  // commands whose answers or failures have gone back to the page.
  host.hold = (cmd, id) => {
    let release;
    const gate = new Promise((done) => (release = done));
    host.held[cmd] = { gate, release, id };
  };
  host.release = (cmd) => {
    host.held[cmd]?.release();
    delete host.held[cmd];
  };
  host.callsOf = (cmd) =>
    host.calls.filter((call) => call.kind === "invoke" && call.cmd === cmd).map((c) => c.args);
  window.__fakeHost = host;

  const answer = (cmd, args) => {
    switch (cmd) {
      case "get_config":
        return host.config;
      case "get_global_stats":
        return host.stats;
      case "get_torrent_detail":
        if (!(args.id in host.details)) throw new Error(`Torrent ID ${args.id} not found`);
        return host.details[args.id];
      case "get_trackers":
        return host.trackers;
      case "update_config":
        host.config = args.config;
        return null;
      case "save_trackers":
        host.trackers = args.trackers;
        return null;
      case "reset_trackers":
        host.trackers = host.defaultTrackers;
        return host.trackers;
      case "preview_torrent":
        if (args.source in host.previews) return host.previews[args.source];
        if (!host.preview) throw new Error("Failed to read torrent file");
        return host.preview;
      case "add_torrent":
        return 7;
      case "get_diagnostic_logs":
        return "=== Zarnowel diagnostic report ===";
      case "send_support_ticket":
        return "Ticket enviado correctamente";
      default:
        return null;
    }
  };

  window.webkit = {
    messageHandlers: {
      zarnowel: {
        postMessage: async (message) => {
          host.calls.push(JSON.parse(JSON.stringify(message)));
          if (message.kind === "open-dialog") {
            if (host.held["open-dialog"]) await host.held["open-dialog"].gate;
            if (host.pickerFail) throw new Error(host.pickerFail);
            return JSON.stringify(host.picker);
          }
          if (message.kind === "open-url") {
            if (host.openUrlFail) throw new Error(host.openUrlFail);
            return "null";
          }
          const { cmd, args } = message;
          const held = host.held[cmd];
          if (held && (held.id === undefined || held.id === args?.id)) await held.gate;
          try {
            if (cmd in host.fail) throw new Error(host.fail[cmd]);
            if (cmd in host.answers) return JSON.stringify(host.answers[cmd]);
            return JSON.stringify(answer(cmd, args));
          } finally {
            host.delivered.push({ cmd, args });
          }
        },
      },
    },
  };
}

export async function openDialogPage(browser, url, initial = {}, viewport) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1280, height: 800 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: url });
  const page = await context.newPage();
  const problems = [];
  const consoleLines = [];
  page.on("pageerror", (error) => problems.push(error.message));
  page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
  page.on("request", (request) => {
    if (!request.url().startsWith(url)) problems.push(`outside request: ${request.url()}`);
  });
  await page.addInitScript(dialogHostScript, {
    config: CONFIG,
    stats: STATS,
    details: { 1: bunnyDetail(), 2: sintelDetail() },
    trackers: ["udp://tracker.example.org:6969/announce", "http://tracker.example.net/announce"],
    defaultTrackers: DEFAULT_TRACKERS,
    preview: PREVIEW,
    ...initial,
  });
  await page.goto(url);
  await page.waitForSelector("tr.torrent-row");
  return { page, context, problems, consoleLines };
}

export const host = {
  calls: (page, cmd) => page.evaluate((c) => window.__fakeHost.callsOf(c), cmd),
  set: (page, fields) => page.evaluate((f) => Object.assign(window.__fakeHost, f), fields),
  fail: (page, cmd, text) =>
    page.evaluate(
      ([c, t]) => {
        window.__fakeHost.fail[c] = t;
      },
      [cmd, text],
    ),
  succeed: (page, cmd) =>
    page.evaluate((c) => {
      delete window.__fakeHost.fail[c];
    }, cmd),
  hold: (page, cmd, id) => page.evaluate(([c, i]) => window.__fakeHost.hold(c, i), [cmd, id]),
  release: (page, cmd) => page.evaluate((c) => window.__fakeHost.release(c), cmd),
  pickerCalls: (page) =>
    page.evaluate(() => window.__fakeHost.calls.filter((c) => c.kind === "open-dialog")),
};

export async function clickBackdrop(page) {
  await page.locator(".modal-overlay").click({ position: { x: 8, y: 8 } });
}

export async function openDetail(page, id = 1) {
  await page.click(`tr[data-id="${id}"] .torrent-name`);
  await page.waitForSelector(".detail-tab");
}

// Polls `done` on this side until it holds.
export async function until(done) {
  while (!(await done())) await new Promise((resolve) => setTimeout(resolve, 50));
}
