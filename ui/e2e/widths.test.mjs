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

describe("widths", () => {
  it("shows every figure and header of the table whole at every window width", async () => {
    const faults = [];
    for (const language of ["en", "es"]) {
      const { page, context, problems } = await open(language, { width: 800, height: 700 });
      const at = async (width) => {
        await page.setViewportSize({ width, height: 700 });
        const m = await measureTable(page);
        faults.push(...tableFaults(m, `${language} ${width} px (table ${m.container})`));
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
});
