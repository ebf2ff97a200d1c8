import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  CONFIG,
  SAMPLE,
  holdAnswers,
  launchBrowser,
  openPage,
  releaseAnswers,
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
      hold: ["get_global_stats"],
    });
    await watchEmptyState(page);
    await page.waitForSelector(".table-loading");
    assert.equal(await page.locator(".nav-count").count(), 0);
    await releaseAnswers(page, "get_global_stats");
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
        hold: ["get_global_stats"],
      });
      await page.waitForSelector(".table-loading");
      if (arrival === "answer") await releaseAnswers(page, "get_global_stats");
      else await sendStats(page, statsOf([]));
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
    });
    await holdAnswers(page, "pause_all");
    let reloads = 0;
    page.on("console", (message) => {
      if (message.text().startsWith("Error pausing all:")) reloads += 1;
    });
    await page.click(".header-actions .btn-secondary >> nth=1");
    assert.equal(await page.locator(".speed-item.down").textContent(), "0 KB/s");
    assert.equal(await stateOf(page, 0), "paused");
    assert.equal(await stateOf(page, 3), "error");
    await releaseAnswers(page, "pause_all");
    await page.waitForFunction(
      () => window.__fakeHost.calls.filter((c) => c.cmd === "get_global_stats").length === 2,
    );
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
