// The table's layout: columns that give way as the window narrows, the themes, the type
// families, long names and the largest figures at every window size.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  CONFIG,
  SAMPLE,
  SCREENSHOT_DIR,
  launchBrowser,
  openPage,
  row,
  settle,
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

async function open(initial = { config: CONFIG, stats: SAMPLE }, viewport) {
  const session = await openPage(chromium.browser, server.url, initial, viewport);
  await session.page.waitForSelector("tr.torrent-row");
  return session;
}

describe("layout", () => {
  const visible = (page, selector) =>
    page.$eval(selector, (el) => getComputedStyle(el).display !== "none");

  it("drops columns step by step as the table narrows", async () => {
    const { page, context } = await open();
    const probe = async () => ({
      ratio: await visible(page, "td.col-ratio"),
      up: await visible(page, "td.col-up"),
      eta: await visible(page, "td.col-eta"),
      compactEta: await visible(page, 'tr[data-id="0"] .meta-eta-compact'),
      peers: await visible(page, "td.col-peers"),
      buttonText: await visible(page, ".btn-secondary .btn-text"),
      badgeText: await visible(page, "td.col-status .status-badge-text"),
    });
    const expected = {
      1650: [true, true, true, false, true, true, true],
      1600: [false, true, true, false, true, true, true],
      1500: [false, false, false, true, true, true, true],
      1100: [false, false, false, true, false, true, true],
      970: [false, false, false, true, false, true, false],
      960: [false, false, false, true, false, false, false],
    };
    for (const [width, flags] of Object.entries(expected)) {
      await page.setViewportSize({ width: Number(width), height: 700 });
      assert.deepEqual(Object.values(await probe()), flags, `at ${width} px`);
    }
    await context.close();
  });

  it("renders both themes and saves a screenshot of each", async () => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    for (const theme of ["dark", "light"]) {
      const { page, context, problems } = await open({
        config: { ...CONFIG, theme },
        stats: SAMPLE,
      });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await page.click('tr[data-id="0"] .col-size', { button: "right" });
      await page.waitForSelector(".custom-context-menu");
      await settle(page);
      const background = await page.$eval("body", (b) => getComputedStyle(b).backgroundColor);
      assert.equal(background, theme === "dark" ? "rgb(12, 14, 18)" : "rgb(244, 246, 249)");
      const logo = await page.$eval(".brand-logo-img", (img) => img.getAttribute("src"));
      assert.match(logo, theme === "dark" ? /\/logo-/ : /\/logolight-/);
      assert.ok(await page.$eval(".brand-logo-img", (img) => img.naturalWidth > 0));
      await page.screenshot({ path: join(SCREENSHOT_DIR, `main-${theme}.png`) });
      assert.deepEqual(problems, []);
      await context.close();
    }
  });

  // A name of 200 characters without a space to break at, as some releases are named.
  const LONG_NAME = "Very.Long.Release.Name.".repeat(9).slice(0, 200);
  const withLongName = () =>
    statsOf([row(9, { name: LONG_NAME, file_count: 12, has_video: true }), ...SAMPLE.torrents], {
      total_download_speed: 1536000,
    });

  it("keeps every row button in view without sideways scrolling, at every window size", async () => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    const sizes = [
      [800, 540],
      [1024, 700],
      [1280, 800],
      [1600, 1000],
    ];
    for (const language of ["en", "es"]) {
      for (const [width, height] of sizes) {
        const where = `${language} ${width}x${height}`;
        const { page, context } = await open(
          { config: { ...CONFIG, language }, stats: withLongName() },
          { width, height },
        );
        const layout = await page.evaluate(() => {
          const container = document.querySelector(".table-container");
          const view = container.getBoundingClientRect();
          const outside = [...container.querySelectorAll(".row-actions button")]
            .map((button) => button.getBoundingClientRect())
            .filter(
              (box) =>
                box.left < view.left ||
                box.right > view.left + container.clientWidth ||
                box.right > window.innerWidth,
            ).length;
          const name = document.querySelector('tr[data-id="9"] .torrent-name');
          return {
            sideways: container.scrollWidth - container.clientWidth,
            buttons: container.querySelectorAll(".row-actions button").length,
            outside,
            nameCut: name.scrollWidth > name.clientWidth,
            nameWidth: document.querySelector("th.col-name").getBoundingClientRect().width,
          };
        });
        assert.equal(layout.sideways, 0, `${where}: sideways scroll`);
        assert.equal(layout.buttons, 20, where);
        assert.equal(layout.outside, 0, `${where}: buttons out of view`);
        assert.ok(layout.nameCut, `${where}: the long name is cut`);
        assert.ok(layout.nameWidth < 381, `${where}: name column ${layout.nameWidth} px`);
        assert.equal(await page.getAttribute('tr[data-id="9"] .torrent-name', "title"), LONG_NAME);
        await context.close();
      }
    }
  });

  // The largest figures a row can show, beside the long name.
  it("gives the name column 28 % of the table and every figure the room it needs", async () => {
    const widest = row(9, {
      name: LONG_NAME,
      state: "initializing",
      progress_bytes: 1023.9 * 1024 * 1024,
      total_bytes: 1023.9 * 1024 * 1024,
      download_speed: 1023.9 * 1024,
      upload_speed: 1023.9 * 1024,
      eta: "123h 59m",
      peers_connected: 120,
      seeders: 99,
      leechers: 300,
      ratio: 12.34,
      has_video: true,
    });
    for (const width of [800, 1024, 1280, 1600, 1920]) {
      const { page, context } = await open(
        { config: CONFIG, stats: statsOf([widest]) },
        { width, height: 700 },
      );
      const [name, table, cut] = await page.evaluate(() => [
        document.querySelector("th.col-name").getBoundingClientRect().width,
        document.querySelector(".torrent-table").getBoundingClientRect().width,
        [...document.querySelectorAll("tr.torrent-row td:not(.col-name)")]
          .filter((td) => getComputedStyle(td).display !== "none")
          .filter((td) => td.scrollWidth > td.clientWidth)
          .map((td) => td.className),
      ]);
      const expected = Math.max(140, Math.min(380, table * 0.28));
      assert.ok(Math.abs(name - expected) <= 1, `at ${width} px: ${name} of ${table}`);
      assert.deepEqual(cut, [], `at ${width} px`);
      await context.close();
    }
  });

  it("saves screenshots of the table with a long name at the two smallest sizes", async () => {
    for (const theme of ["dark", "light"]) {
      for (const language of ["en", "es"]) {
        for (const [width, height] of [
          [800, 540],
          [1024, 700],
        ]) {
          const { page, context } = await open(
            { config: { ...CONFIG, theme, language }, stats: withLongName() },
            { width, height },
          );
          await page.evaluate(() => document.fonts.ready);
          await page.screenshot({
            path: join(SCREENSHOT_DIR, `table-${width}x${height}-${language}-${theme}.png`),
          });
          await context.close();
        }
      }
    }
  });

  it("loads its own two type families from the page's origin and nowhere else", async () => {
    const { page, context, problems } = await open();
    const requests = [];
    page.on("request", (request) => requests.push(request.url()));
    await page.reload();
    await page.waitForSelector("tr.torrent-row");
    await page.evaluate(() => document.fonts.ready);
    const loaded = await page.evaluate(() =>
      ['600 14px "Plus Jakarta Sans"', '400 12px "JetBrains Mono"'].map((font) => [
        font,
        document.fonts.check(font),
      ]),
    );
    for (const [font, ok] of loaded) assert.ok(ok, `${font} is not loaded`);
    // check() also answers true for a family the page never declared: the faces must be there.
    const faces = await page.evaluate(() =>
      [...document.fonts]
        .filter((face) => face.status === "loaded")
        .map((face) => `${face.family.replaceAll('"', "")} ${face.weight}`),
    );
    assert.ok(faces.includes("Plus Jakarta Sans 600"), faces.join(", "));
    assert.ok(faces.includes("JetBrains Mono 400"), faces.join(", "));
    const bodyFont = await page.$eval("body", (b) => getComputedStyle(b).fontFamily);
    assert.match(bodyFont, /^"Plus Jakarta Sans"/);
    const fonts = requests.filter((address) => address.endsWith(".woff2"));
    assert.ok(fonts.length > 0, "no font was fetched");
    assert.deepEqual(
      requests.filter((address) => !address.startsWith(server.url)),
      [],
    );
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps each filter label whole, on a second line where it must, with its count beside it", async () => {
    const { page, context } = await open(
      { config: { ...CONFIG, language: "es" }, stats: SAMPLE },
      { width: 800, height: 540 },
    );
    const items = await page.$$eval(".nav-item", (buttons) =>
      buttons.map((button) => {
        const label = button.querySelector(".nav-item-label");
        const box = label.getBoundingClientRect();
        const count = button.querySelector(".nav-count").getBoundingClientRect();
        const icon = button.querySelector("svg").getBoundingClientRect();
        return {
          title: button.title,
          text: label.textContent,
          whole: label.scrollWidth <= label.clientWidth,
          lines: Math.round(box.height / parseFloat(getComputedStyle(label).lineHeight)),
          countBeside:
            count.left >= box.right && count.right <= button.getBoundingClientRect().right,
          icon: [icon.width, icon.height],
        };
      }),
    );
    assert.equal(items[0].text, "Todas las Transferencias");
    assert.equal(items[0].lines, 2);
    for (const item of items) {
      assert.equal(item.title, item.text);
      assert.ok(item.whole, item.text);
      assert.ok(item.countBeside, item.text);
      assert.equal(item.lines, item === items[0] ? 2 : 1, item.text);
      assert.deepEqual(item.icon, [14, 14], item.text);
    }
    await context.close();
  });

  it("an unknown theme value shows the dark theme", async () => {
    const { page, context } = await open({ config: { ...CONFIG, theme: "sepia" }, stats: SAMPLE });
    const background = await page.$eval("body", (b) => getComputedStyle(b).backgroundColor);
    assert.equal(background, "rgb(12, 14, 18)");
    await context.close();
  });
});
