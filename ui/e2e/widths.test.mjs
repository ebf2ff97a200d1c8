// Every figure and header of the transfer table, and every tab of the detail panel, is shown whole
// at every window width, with rows that carry the longest texts the formatters can produce.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  CONFIG,
  SCREENSHOT_DIR,
  launchBrowser,
  openPage,
  row,
  startServer,
  statsOf,
} from "./support.mjs";

let server;
let chromium;

before(async () => {
  server = await startServer();
  chromium = await launchBrowser();
});

after(async () => {
  await chromium?.close();
  server?.close();
});

const KiB = 1024;
const MiB = 1024 * KiB;
const LONG_NAME = "Very.Long.Release.Name.".repeat(9).slice(0, 200);
const ARABIC = "مجموعة المحاضرات العربية الكاملة - ".repeat(4);
const U32 = 4294967295;

// Rows with the widest figures: sizes and speeds of the form "1023.9 KB", the longest state,
// the largest remaining times, peer counts and ratios the back end can send, and counts of four
// digits in every place.
const WIDEST = statsOf([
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

async function open(language, viewport) {
  const session = await openPage(
    chromium.browser,
    server.url,
    { config: { ...CONFIG, language }, stats: WIDEST },
    viewport,
  );
  await session.page.waitForSelector("tr.torrent-row");
  await session.page.evaluate(() => document.fonts.ready);
  return session;
}

// Measures the table as it is laid out now: every shown header and cell whose text does not fit
// its box (the name cell's own text may give way, its remaining time may not), the name column's
// width, sideways scrolling, and a signature of the layout step that is in force.
function measureTable(page) {
  return page.evaluate(() => {
    const shown = (el) => getComputedStyle(el).display !== "none";
    const container = document.querySelector(".table-container");
    const table = container.querySelector(".torrent-table");
    const cut = (el) => el.scrollWidth > el.clientWidth;
    const label = (el) => {
      const id = el.closest("tr.torrent-row")?.dataset.id;
      return `${el.tagName.toLowerCase()}.${el.classList[0]}${id ? `#${id}` : ""} "${el.textContent}" ${el.scrollWidth}/${el.clientWidth}`;
    };
    const cells = [...table.querySelectorAll("th, tr.torrent-row td")].filter(shown);
    const faults = cells.filter((el) => !el.matches("td.col-name") && cut(el)).map(label);
    for (const eta of table.querySelectorAll(".meta-eta-compact")) {
      if (!shown(eta)) continue;
      const line = eta.parentElement.getBoundingClientRect();
      const box = eta.getBoundingClientRect();
      if (cut(eta) || box.right > line.right + 0.5) faults.push(label(eta));
    }
    const tableWidth = table.getBoundingClientRect().width;
    return {
      container: container.clientWidth,
      table: tableWidth,
      name: table.querySelector("th.col-name").getBoundingClientRect().width,
      sideways: container.scrollWidth - container.clientWidth,
      faults,
      step: [...table.querySelectorAll("thead th")]
        .map((th) => (shown(th) ? th.className : "-"))
        .concat(shown(table.querySelector(".status-badge-text")) ? "text" : "dot")
        .concat(document.querySelector(".sidebar").offsetWidth)
        .join(" "),
    };
  });
}

function tableFaults(m, where) {
  const faults = m.faults.map((fault) => `${where}: ${fault}`);
  if (m.sideways > 0) faults.push(`${where}: scrolls ${m.sideways} px sideways`);
  const wanted = Math.max(140, Math.min(380, m.table * 0.28));
  if (Math.abs(m.name - wanted) > 1) faults.push(`${where}: name column ${m.name} of ${m.table}`);
  return faults;
}

// The detail of row 1 with the widest figures of every tab: four-digit file and peer counts, the
// most pieces a torrent may have, sizes and speeds of the form "1023.9 KB", long file names,
// addresses and tracker URLs, and every tracker status the back end writes.
const PIECES = 2097152;
const FILE_COUNT = 1200;
const longFile = (index, suffix) =>
  `Season ${index}/${"Very.Long.Episode.Title.".repeat(8)}${index}.${suffix}`;
const DETAIL = {
  summary: { ...WIDEST.torrents[0], save_path: `/home/me/Downloads/${LONG_NAME}` },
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

// Measures the open tab of the detail panel: its header row and content scroll nothing
// sideways, no header, cell or figure is cut, every button is inside the panel, and only names
// give way, each with its full text as a tooltip.
function measureDetail(page) {
  return page.evaluate(() => {
    const panel = document.querySelector(".detail-panel");
    const view = panel.getBoundingClientRect();
    const faults = new Set();
    const describe = (el) =>
      `${el.tagName.toLowerCase()}.${el.className} "${el.textContent.slice(0, 40)}" ${el.scrollWidth}/${el.clientWidth}`;
    for (const el of panel.querySelectorAll("*")) {
      if (el instanceof SVGElement || getComputedStyle(el).display === "none") continue;
      if (el.scrollWidth <= el.clientWidth) continue;
      const style = getComputedStyle(el);
      const givesWay =
        style.textOverflow === "ellipsis" &&
        el.children.length === 0 &&
        el.title === el.textContent &&
        !el.closest("th, .status-badge, button");
      if (!givesWay) faults.add(`cut or scrolls sideways: ${describe(el)}`);
    }
    for (const button of panel.querySelectorAll("button")) {
      const box = button.getBoundingClientRect();
      if (box.width === 0) continue;
      if (box.left < view.left - 0.5 || box.right > view.right + 0.5) {
        faults.add(`button outside the panel: ${describe(button)}`);
      }
    }
    return [...faults];
  });
}

describe("widths", () => {
  it("shows every figure and header of the table whole at every window width", async () => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    const faults = [];
    for (const language of ["en", "es"]) {
      const { page, context, problems } = await open(language, { width: 800, height: 700 });
      const at = async (width) => {
        await page.setViewportSize({ width, height: 700 });
        const m = await measureTable(page);
        faults.push(...tableFaults(m, `${language} ${width} px (table ${m.container})`));
        if ([800, 1280, 1920].includes(width)) {
          await page.screenshot({ path: join(SCREENSHOT_DIR, `widths-${language}-${width}.png`) });
        }
        return m;
      };
      // Every 10 px, and every pixel between two widths whose layout steps differ.
      let previous = await at(800);
      for (let width = 810; width <= 1920; width += 10) {
        const current = await at(width);
        if (current.step !== previous.step) {
          for (let between = width - 9; between < width; between += 1) await at(between);
        }
        previous = current;
      }
      assert.deepEqual(problems, []);
      await context.close();
    }
    assert.deepEqual(faults, [], faults.join("\n"));
  });

  it("fits every tab of the detail panel into the smallest window", async () => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    const faults = [];
    for (const language of ["en", "es"]) {
      const { page, context, problems } = await open(language, { width: 800, height: 540 });
      await page.evaluate((detail) => {
        window.__fakeHost.answers.get_torrent_detail = detail;
      }, DETAIL);
      await page.click('tr.torrent-row[data-id="1"] .torrent-name');
      await page.waitForSelector(".detail-tab");
      const views = [
        ["general"],
        ["files"],
        ["pieces"],
        ["pieces", "split"],
        ["peers"],
        ["trackers"],
      ];
      for (const [tab, split] of views) {
        await page.click(`.detail-tab[data-tab="${tab}"]`);
        if (split) await page.check(".pieces-summary-tools input[type=checkbox]");
        await page.waitForSelector(".detail-content > *");
        const where = `${language} ${tab}${split ? " split" : ""}`;
        faults.push(...(await measureDetail(page)).map((fault) => `${where}: ${fault}`));
        await page.screenshot({
          path: join(
            SCREENSHOT_DIR,
            `detail-800x540-${language}-${tab}${split ? "-split" : ""}.png`,
          ),
        });
      }
      assert.deepEqual(problems, []);
      await context.close();
    }
    assert.deepEqual(faults, [], faults.join("\n"));
  });
});
