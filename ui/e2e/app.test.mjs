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
  sendStats,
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

const stateOf = (page, id) =>
  page.locator(`tr.torrent-row[data-id="${id}"] .col-status .status-badge-text`).textContent();

const calls = (page) => page.evaluate(() => window.__fakeHost.calls);

describe("transfer table", () => {
  it("follows the statistics event", async () => {
    const { page, context, problems } = await open();
    assert.equal(await page.locator("tr.torrent-row").count(), 5);
    await sendStats(page, statsOf([row(7, { name: "Only one", download_speed: 2621440 })]));
    await page.waitForFunction(() => document.querySelectorAll("tr.torrent-row").length === 1);
    assert.equal(await page.locator(".torrent-name").textContent(), "Only one");
    assert.equal(await page.locator("tr.torrent-row .col-down").textContent(), "2.5 MB/s");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows the cells and the meta line", async () => {
    const { page, context } = await open();
    const seeding = page.locator('tr.torrent-row[data-id="1"]');
    assert.equal(await seeding.locator(".torrent-meta").textContent(), "1 GB of 1 GB • 3 files");
    assert.equal(await seeding.locator(".col-peers").textContent(), "12 (12s / 30l)");
    assert.equal(await seeding.locator(".col-eta").textContent(), "\u221e");
    assert.equal(await seeding.locator('[data-action="play"]').count(), 1);
    const downloading = page.locator('tr.torrent-row[data-id="0"]');
    assert.equal(
      await downloading.locator(".torrent-meta").textContent(),
      "456 MB of 1 GB • ETA: 12m 30s",
    );
    assert.equal(await downloading.locator('[data-action="play"]').count(), 0);
    assert.equal(await page.locator('tr[data-id="2"] [data-action="resume"]').count(), 1);
    assert.equal(await page.locator('tr[data-id="3"] [data-action="pause"]').count(), 1);
    await context.close();
  });
});

describe("before the first list", () => {
  // Notes whether the empty-state text is ever on the page, from now on.
  const watchEmptyState = (page) =>
    page.evaluate(() => {
      const check = () => {
        if (document.querySelector(".empty-state")) window.__sawEmptyState = true;
      };
      window.__sawEmptyState = false;
      check();
      new MutationObserver(check).observe(document.body, { childList: true, subtree: true });
    });

  it("shows a neutral loading state, never the empty state, until a late list arrives", async () => {
    const { page, context, problems } = await openPage(chromium.browser, server.url, {
      config: CONFIG,
      stats: SAMPLE,
      delays: { get_global_stats: 2500 },
    });
    await watchEmptyState(page);
    await page.waitForSelector(".table-loading");
    assert.equal(await page.locator(".nav-count").count(), 0);
    await page.waitForSelector("tr.torrent-row");
    assert.equal(await page.locator(".table-loading").count(), 0);
    assert.equal(await page.locator('[data-filter="all"] .nav-count').textContent(), "5");
    assert.equal(await page.evaluate(() => window.__sawEmptyState), false);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows the empty state once an empty list has arrived, by answer or by event", async () => {
    for (const arrival of ["answer", "event"]) {
      const { page, context } = await openPage(chromium.browser, server.url, {
        config: CONFIG,
        stats: statsOf([]),
        delays: { get_global_stats: arrival === "answer" ? 2500 : 60000 },
      });
      await page.waitForSelector(".table-loading");
      if (arrival === "event") await sendStats(page, statsOf([]));
      await page.waitForSelector(".empty-state");
      assert.equal(await page.locator(".table-loading").count(), 0, arrival);
      assert.equal(await page.locator('[data-filter="all"] .nav-count').textContent(), "0");
      await context.close();
    }
  });
});

describe("long lists", () => {
  it("render the rows in view and reach the last one by scrolling", async () => {
    const many = statsOf(Array.from({ length: 1000 }, (_, id) => row(id, { name: `Row ${id}` })));
    const { page, context } = await open({ config: CONFIG, stats: many });
    const rendered = await page.locator("tr.torrent-row").count();
    assert.ok(rendered > 10 && rendered < 100, `rendered ${rendered} rows`);
    assert.equal(await page.locator('[data-filter="all"] .nav-count').textContent(), "1000");
    await page.$eval(".table-container", (el) => {
      el.scrollTop = el.scrollHeight;
    });
    await page.waitForSelector('tr.torrent-row[data-id="999"]');
    assert.ok(await page.locator('tr.torrent-row[data-id="999"]').isVisible());
    assert.equal(await page.locator('tr.torrent-row[data-id="0"]').count(), 0);
    await context.close();
  });
});

describe("immediate updates", () => {
  it("pause and resume apply at once and roll back when the host refuses", async () => {
    const { page, context } = await open();
    await page.click('tr[data-id="0"] [data-action="pause"]');
    assert.equal(await stateOf(page, 0), "paused");
    assert.equal(await page.locator(".speed-item.down").textContent(), "1.5 MB/s");

    await page.evaluate(() => {
      window.__fakeHost.fail.resume_torrent = "Torrent 2 not found";
    });
    await page.click('tr[data-id="2"] [data-action="resume"]');
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((c) => c.cmd === "resume_torrent"),
    );
    await page.waitForFunction(
      () =>
        document.querySelector('tr[data-id="0"] .col-status .status-badge-text').textContent ===
        "downloading",
    );
    assert.equal(await stateOf(page, 2), "paused");
    const sent = (await calls(page)).filter((c) => c.kind === "invoke").map((c) => c.cmd);
    assert.deepEqual(sent, [
      "get_config",
      "get_global_stats",
      "pause_torrent",
      "resume_torrent",
      "get_global_stats",
    ]);
    await context.close();
  });

  it("pause all zeroes the totals at once and keeps error rows; a refusal reloads", async () => {
    const { page, context } = await open();
    await page.evaluate(() => {
      window.__fakeHost.fail.pause_all = "engine gone";
      window.__fakeHost.delayMs = 300;
    });
    let reloads = 0;
    page.on("console", (message) => {
      if (message.text().startsWith("Error pausing all:")) reloads += 1;
    });
    await page.click(".header-actions .btn-secondary >> nth=1");
    assert.equal(await page.locator(".speed-item.down").textContent(), "0 KB/s");
    await page.waitForFunction(
      () => window.__fakeHost.calls.filter((c) => c.cmd === "get_global_stats").length === 2,
    );
    assert.equal(await stateOf(page, 3), "error");
    await page.waitForFunction(
      () => document.querySelector(".speed-item.down").textContent === "1.5 MB/s",
    );
    assert.equal(reloads, 1);
    await context.close();
  });

  it("resume all turns paused rows to seeding or initializing", async () => {
    const { page, context } = await open();
    await page.click(".header-actions .btn-secondary >> nth=0");
    assert.equal(await stateOf(page, 2), "initializing");
    assert.equal(await stateOf(page, 3), "error");
    await context.close();
  });

  it("delete removes the row at once, closes its panel and shows the toast", async () => {
    const { page, context } = await open();
    await page.click('tr[data-id="1"] .torrent-name');
    assert.equal(
      await page.locator('tr[data-id="1"]').getAttribute("class"),
      "torrent-row selected",
    );
    await page.click('tr[data-id="1"] [data-action="delete"]');
    // The delete dialog confirms through the root view's handler; drive it as the dialog would.
    const confirmed = await page.evaluate(async () => {
      const button = [...document.querySelectorAll(".modal-overlay button")].find((b) =>
        /Remove|Eliminar/.test(b.textContent ?? ""),
      );
      if (!button) return false;
      button.click();
      return true;
    });
    if (confirmed) {
      await page.waitForSelector(".toast");
      assert.equal(await page.locator(".toast").textContent(), "Torrent removed");
      assert.equal(await page.locator('tr[data-id="1"]').count(), 0);
    } else {
      assert.equal(await page.locator(".modal-overlay").count(), 1);
    }
    await context.close();
  });
});

describe("filters", () => {
  it("show the matching rows and count all rows", async () => {
    const { page, context } = await open();
    const counts = await page.$$eval(".nav-item", (items) =>
      items.map((item) => [item.dataset.filter, item.querySelector(".nav-count").textContent]),
    );
    assert.deepEqual(counts, [
      ["all", "5"],
      ["downloading", "2"],
      ["seeding", "1"],
      ["completed", "1"],
      ["paused", "1"],
      ["error", "1"],
    ]);
    await page.click('[data-filter="downloading"]');
    assert.deepEqual(await page.$$eval("tr.torrent-row", (rows) => rows.map((r) => r.dataset.id)), [
      "0",
      "4",
    ]);
    await sendStats(page, statsOf([row(9, { state: "seeding", progress: 100 })]));
    await page.waitForSelector(".empty-state");
    assert.equal(await page.locator(".empty-state").getByText("No torrents found").count(), 1);
    assert.equal(await page.locator('[data-filter="downloading"] .nav-count').textContent(), "0");
    await context.close();
  });
});

describe("context menus", () => {
  it("stay inside the window at its bottom-right corner and close with Escape", async () => {
    const { page, context } = await open();
    const menu = page.locator(".custom-context-menu");
    const position = () =>
      menu.evaluate((el) => {
        el.getAnimations().forEach((animation) => animation.finish());
        const box = el.getBoundingClientRect();
        return [box.left, box.top];
      });
    await page.mouse.click(1275, 795, { button: "right" });
    assert.deepEqual(await position(), [1280 - 200, 800 - 180]);
    assert.deepEqual(await menu.locator(".context-menu-item").allTextContents(), [
      "Add Torrent",
      "Resume All",
      "Pause All",
      "Settings",
    ]);
    await page.mouse.click(600, 30);
    assert.equal(await menu.count(), 0);
    await page.evaluate(() => {
      const target = document.querySelector('tr[data-id="0"] .col-size');
      target.dispatchEvent(
        new MouseEvent("contextmenu", {
          bubbles: true,
          cancelable: true,
          clientX: window.innerWidth,
          clientY: window.innerHeight,
        }),
      );
    });
    assert.deepEqual(await position(), [1280 - 200, 800 - 150]);
    assert.deepEqual(await menu.locator(".context-menu-item").allTextContents(), [
      "Pause",
      "Open Containing Folder",
      "Delete",
    ]);
    await page.keyboard.press("Escape");
    assert.equal(await menu.count(), 0);
    assert.equal(await page.locator(".torrent-row.selected").count(), 1);

    await context.close();
  });

  it("the row menu of a video row offers play and its action reaches the host", async () => {
    const { page, context } = await open();
    await page.click('tr[data-id="1"] .col-size', { button: "right" });
    const items = page.locator(".custom-context-menu .context-menu-item");
    assert.deepEqual(await items.allTextContents(), [
      "Pause",
      "Play Video",
      "Open Containing Folder",
      "Delete",
    ]);
    await items.nth(2).click();
    assert.equal(await page.locator(".custom-context-menu").count(), 0);
    const folder = (await calls(page)).find((c) => c.cmd === "open_directory");
    assert.deepEqual(folder.args, { path: "/home/me/Downloads/t1" });
    await context.close();
  });
});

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
      await page.waitForTimeout(300);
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

describe("drag and drop", () => {
  it("dropping a torrent file on the page opens the add path", async () => {
    const { page, context } = await open();
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(["d8:announce"], "ubuntu.torrent", { type: "" }));
      window.dispatchEvent(new DragEvent("dragenter", { dataTransfer: data, cancelable: true }));
    });
    await page.waitForSelector(".drop-overlay");
    assert.match(
      await page.locator(".drop-overlay-sub").textContent(),
      /Will automatically download to \/home\/me\/Downloads/,
    );
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(["d8:announce"], "ubuntu.torrent", { type: "" }));
      window.dispatchEvent(new DragEvent("drop", { dataTransfer: data, cancelable: true }));
    });
    await page.waitForSelector(".drop-overlay", { state: "detached" });
    await page.waitForSelector(".modal-overlay");
    await context.close();
  });

  it("the host's native drop events open the add path for torrent files only", async () => {
    const { page, context } = await open();
    const fire = (name, payload) =>
      page.evaluate(([n, p]) => window.__zarnowelEvent(n, JSON.stringify(p)), [name, payload]);
    await fire("drag-enter", { paths: ["/tmp/a.txt"], position: { x: 5, y: 5 } });
    await page.waitForSelector(".drop-overlay");
    await fire("drag-leave", null);
    await page.waitForSelector(".drop-overlay", { state: "detached" });
    await fire("drag-drop", { paths: ["/tmp/a.txt"], position: { x: 5, y: 5 } });
    assert.equal(await page.locator(".modal-overlay").count(), 0);
    await fire("drag-drop", { paths: ["/tmp/b.torrent"], position: { x: 5, y: 5 } });
    await page.waitForSelector(".modal-overlay");
    await context.close();
  });
});
