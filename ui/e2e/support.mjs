// Shared pieces of the browser tests: a static server for ui/dist on loopback, Debian's
// Chromium driven by playwright-core, and a fake host installed before the page's scripts run.
import { createServer } from "node:http";
import { readFileSync, statSync } from "node:fs";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
export const DIST = resolve(process.env.ZARNOWEL_UI_DIST ?? resolve(here, "..", "dist"));
export const SCREENSHOT_DIR =
  process.env.ZARNOWEL_SCREENSHOT_DIR ?? resolve(here, "..", "..", "build", "screenshots");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// Serves the built page the way the program does: unknown paths answer index.html.
export function startServer() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    let file = normalize(join(DIST, path));
    if (!file.startsWith(DIST + sep) || !isFile(file)) file = join(DIST, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((resolveStart) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolveStart({ url: `http://127.0.0.1:${port}/`, close: () => server.close() });
    });
  });
}

function isFile(path) {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

// playwright-core gives every launch a fresh temporary profile (--user-data-dir) of its own.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

// Runs in the page before its own scripts: answers the host commands from window.__fakeHost,
// records every call, and rejects the commands listed in `fail` with their error text. The
// answers of a command named in `initial.hold` (and of one held later with host.hold(cmd)) wait
// until the test calls host.release(cmd).
export function fakeHostScript(initial) {
  const host = {
    config: initial.config,
    stats: initial.stats,
    fail: {},
    calls: [],
    answers: {},
    held: {},
  };
  host.hold = (cmd) => {
    let release;
    const gate = new Promise((done) => (release = done));
    host.held[cmd] = { gate, release };
  };
  host.release = (cmd) => {
    host.held[cmd]?.release();
    delete host.held[cmd];
  };
  for (const cmd of initial.hold ?? []) host.hold(cmd);
  window.__fakeHost = host;
  window.webkit = {
    messageHandlers: {
      zarnowel: {
        postMessage: async (message) => {
          host.calls.push(JSON.parse(JSON.stringify(message)));
          if (message.kind !== "invoke") return "null";
          const { cmd } = message;
          if (host.held[cmd]) await host.held[cmd].gate;
          if (cmd in host.fail) throw new Error(host.fail[cmd]);
          if (cmd in host.answers) return JSON.stringify(host.answers[cmd]);
          if (cmd === "get_config") return JSON.stringify(host.config);
          if (cmd === "get_global_stats") return JSON.stringify(host.stats);
          return "null";
        },
      },
    },
  };
}

export const holdAnswers = (page, cmd) => page.evaluate((c) => window.__fakeHost.hold(c), cmd);
export const releaseAnswers = (page, cmd) =>
  page.evaluate((c) => window.__fakeHost.release(c), cmd);

// Waits until no animation or transition with an end is running (a spinner that turns for ever
// is left turning): a screenshot or a measurement then sees the page standing still.
export function settle(page) {
  return page.evaluate(async () => {
    const running = () =>
      document
        .getAnimations()
        .filter(
          (animation) =>
            animation.playState === "running" &&
            animation.effect?.getComputedTiming().endTime !== Infinity,
        );
    for (let now = running(); now.length > 0; now = running()) {
      await Promise.all(now.map((animation) => animation.finished.catch(() => null)));
    }
    return true;
  });
}

export async function openPage(browser, url, initial, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  page.on("request", (request) => {
    if (!request.url().startsWith(url)) problems.push(`outside request: ${request.url()}`);
  });
  await page.addInitScript(fakeHostScript, initial);
  await page.goto(url);
  await page.waitForSelector(".app-container");
  return { page, context, problems };
}

export function sendStats(page, stats) {
  return page.evaluate((payload) => {
    window.__zarnowelEvent("torrent://stats", JSON.stringify(payload));
  }, stats);
}

export const CONFIG = {
  download_dir: "/home/me/Downloads",
  download_limit_kbps: null,
  upload_limit_kbps: null,
  close_to_tray: true,
  auto_start_seeding: true,
  notify_on_finished: true,
  language: "en",
  theme: "dark",
  external_player_path: null,
  sequential_download: false,
  prioritize_first_last_pieces: false,
};

export function row(id, fields = {}) {
  return {
    id,
    info_hash: id.toString(16).padStart(40, "0"),
    name: `Transfer number ${id}`,
    state: "downloading",
    progress: 42.5,
    progress_bytes: 456 * 1024 * 1024,
    total_bytes: 1073741824,
    uploaded_bytes: 0,
    download_speed: 1536000,
    upload_speed: 64000,
    eta: "12m 30s",
    seeders: 12,
    leechers: 30,
    peers_connected: 12,
    ratio: 0.25,
    save_path: `/home/me/Downloads/t${id}`,
    error: null,
    file_count: 1,
    has_video: false,
    ...fields,
  };
}

export function statsOf(torrents, totals = {}) {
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

export const SAMPLE = statsOf(
  [
    row(0, { name: "Debian 12 netinst (amd64)", file_count: 1 }),
    row(1, {
      name: "Big Buck Bunny 1080p",
      state: "seeding",
      progress: 100,
      progress_bytes: 1073741824,
      download_speed: 0,
      upload_speed: 220000,
      eta: null,
      file_count: 3,
      has_video: true,
      ratio: 1.42,
    }),
    row(2, {
      name: "Public domain audio books",
      state: "paused",
      progress: 63.2,
      download_speed: 0,
      upload_speed: 0,
      eta: null,
      file_count: 24,
    }),
    row(3, {
      name: "Broken download",
      state: "error",
      progress: 8,
      download_speed: 0,
      upload_speed: 0,
      eta: null,
      error: "No space left on device",
    }),
    row(4, {
      name: "Fresh magnet link",
      state: "initializing",
      progress: 0,
      progress_bytes: 0,
      total_bytes: 0,
      download_speed: 0,
      upload_speed: 0,
      eta: null,
    }),
  ],
  {
    total_download_speed: 1536000,
    total_upload_speed: 284000,
    active_downloads: 2,
    active_seeds: 1,
  },
);
