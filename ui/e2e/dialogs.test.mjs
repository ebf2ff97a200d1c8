// The detail panel and each dialog: what they show, what they send to the host and how they answer
// its refusals and late answers.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, startServer } from "./support.mjs";
import {
  CONFIG,
  DEFAULT_TRACKERS,
  PREVIEW,
  bunnyDetail,
  clickBackdrop,
  host,
  openDetail,
  openDialogPage,
  sintelDetail,
  until,
} from "./dialog-host.mjs";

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

const open = (initial) => openDialogPage(chromium.browser, server.url, initial);

const texts = (page, selector) => page.locator(selector).allTextContents();
const text = (page, selector) => page.locator(selector).textContent();

// Fake timers that only move when the test says so.
async function stopClock(page) {
  const start = new Date("2026-01-05T10:00:00Z");
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 1000));
}

async function detailCallCount(page) {
  return (await host.calls(page, "get_torrent_detail")).length;
}

// Changes the fields of the first transfer's record and waits until the page shows `shown` in
// `selector`: the page has then drawn every answer that reached it before that record.
async function recordShown(page, fields, selector, shown) {
  await page.evaluate((f) => {
    window.__fakeHost.details[1] = { ...window.__fakeHost.details[1], ...f };
  }, fields);
  await page.waitForFunction(
    ([s, t]) => document.querySelector(s)?.textContent === t,
    [selector, shown],
  );
}

// Waits until the page has asked for a transfer's detail at least `count` times in all.
function detailCallsReach(page, count) {
  return page.waitForFunction(
    (n) => window.__fakeHost.callsOf("get_torrent_detail").length >= n,
    count,
  );
}

describe("detail panel", () => {
  it("shows the loading text until the first record, then the five tabs with their figures", async () => {
    const { page, context, problems } = await open();
    await host.hold(page, "get_torrent_detail");
    await page.click('tr[data-id="1"] .torrent-name');
    await page.waitForSelector(".detail-loading");
    assert.equal(await text(page, ".detail-panel"), "Loading transfer details...");
    await host.release(page, "get_torrent_detail");
    await page.waitForSelector(".detail-tab");
    assert.deepEqual(await texts(page, ".detail-tab"), [
      "General",
      "Files (3/4)",
      "Pieces (88/227)",
      "Peers (12)",
      "Trackers (5)",
    ]);
    assert.equal(await page.getAttribute(".detail-tab.active", "data-tab"), "general");
    assert.equal(
      await text(page, '[data-field="transfer-stats"]'),
      "Downloaded: 352 MB / 904 MB • Ratio: 0.42",
    );
    assert.equal(await text(page, '[data-field="piece-info"]'), "88 of 227 pieces (4 MB / piece)");
    await page.click(".detail-close");
    await page.waitForSelector(".detail-panel", { state: "detached" });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("polls every second, keeps the open tab for another transfer and drops the old one's late answers", async () => {
    const { page, context } = await open();
    await openDetail(page, 1);
    await page.click('.detail-tab[data-tab="peers"]');
    const before = await detailCallCount(page);
    await detailCallsReach(page, before + 2);

    // The first transfer's answers are held back and go to the page only after the switch.
    await host.hold(page, "get_torrent_detail", 1);
    const held = await detailCallCount(page);
    await detailCallsReach(page, held + 1);
    await page.click('tr[data-id="2"] .torrent-name');
    await page.waitForFunction(
      () => document.querySelector(".detail-tab[data-tab=files]")?.textContent === "Files (2/2)",
    );
    await page.evaluate(() => {
      window.__otherFiles = [];
      new MutationObserver(() => {
        const files = document.querySelector(".detail-tab[data-tab=files]")?.textContent;
        if (files !== undefined && files !== "Files (2/2)") window.__otherFiles.push(files);
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    assert.equal(await page.getAttribute(".detail-tab.active", "data-tab"), "peers");
    assert.equal(
      await text(page, ".detail-empty-note"),
      "Connecting to peers in swarm via DHT, uTP and Trackers...",
    );
    const late = (await host.calls(page, "get_torrent_detail")).filter((args) => args.id === 1);
    await host.release(page, "get_torrent_detail");
    await page.waitForFunction(
      (n) =>
        window.__fakeHost.delivered.filter((c) => c.cmd === "get_torrent_detail" && c.args.id === 1)
          .length >= n,
      late.length,
    );
    // A record of the second transfer asked for after those answers shows after them.
    await page.evaluate(() => {
      window.__fakeHost.details[2] = { ...window.__fakeHost.details[2], pieces_completed: 700 };
    });
    await page.waitForFunction(
      () =>
        document.querySelector(".detail-tab[data-tab=pieces]")?.textContent === "Pieces (700/768)",
    );
    assert.deepEqual(await page.evaluate(() => window.__otherFiles), []);
    await context.close();
  });

  it("keeps the last record while polls fail and goes on polling", async () => {
    const { page, context, consoleLines } = await open();
    await openDetail(page, 1);
    await host.fail(page, "get_torrent_detail", "Torrent ID 1 not found");
    const failedFrom = await detailCallCount(page);
    await detailCallsReach(page, failedFrom + 2);
    await until(() => consoleLines.some((line) => line.includes("Error fetching torrent detail:")));
    assert.equal(await text(page, '.detail-tab[data-tab="pieces"]'), "Pieces (88/227)");
    await page.evaluate(() => {
      delete window.__fakeHost.fail.get_torrent_detail;
      window.__fakeHost.details[1] = { ...window.__fakeHost.details[1], pieces_completed: 100 };
    });
    await page.waitForFunction(
      () =>
        document.querySelector(".detail-tab[data-tab=pieces]")?.textContent === "Pieces (100/227)",
    );
    await context.close();
  });

  it("copies the info hash with a check mark for two seconds and opens the folder", async () => {
    const { page, context } = await open();
    await openDetail(page, 1);
    const hash = bunnyDetail().summary.info_hash;
    const mark = async () =>
      page.$eval('[data-action="copy-hash"] svg', (icon) =>
        icon.classList.contains("lucide-check") ? "check" : "copy",
      );
    await stopClock(page);
    await page.click('[data-action="copy-hash"]');
    assert.equal(await mark(), "check");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), hash);
    await page.clock.runFor(1500);
    await page.click('[data-action="copy-hash"]');
    await page.clock.runFor(400);
    assert.equal(await mark(), "check");
    // The first press's timer clears the mark 2,000 ms after that press.
    await page.clock.runFor(200);
    await page.waitForFunction(() =>
      document.querySelector('[data-action="copy-hash"] svg').classList.contains("lucide-copy"),
    );

    await page.click('[data-action="open-folder"]');
    await page.waitForFunction(() => window.__fakeHost.callsOf("open_directory").length === 1);
    assert.deepEqual(await host.calls(page, "open_directory"), [
      { path: "/home/me/Downloads/Big Buck Bunny 1080p" },
    ]);
    await context.close();
  });

  it("groups the files, plays a video file without waiting and reports nothing on failure", async () => {
    const { page, context } = await open();
    await openDetail(page, 1);
    await page.click('.detail-tab[data-tab="files"]');
    assert.equal(
      await text(page, ".file-selection-toolbar .trackers-count-badge"),
      "3 / 4 selected",
    );
    assert.deepEqual(await texts(page, ".detail-table .peer-category-header"), [
      "Selected Files (3)",
      "Excluded Files (1)",
    ]);
    const rows = await page.$$eval(".detail-table tbody tr[data-file-id]", (trs) =>
      trs.map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent)),
    );
    assert.deepEqual(rows, [
      ["Big Buck Bunny/bbb_1080p.mkv", "700 MB", "50.0%", "350 MB", ""],
      ["Big Buck Bunny/poster.jpg", "2 MB", "100.0%", "2 MB", ""],
      ["Big Buck Bunny/readme.txt", "1.2 KB", "0.0%", "0 B", ""],
      ["Big Buck Bunny/extras/making_of.mp4", "200 MB", "-", "-", ""],
    ]);
    assert.equal(await page.locator('[data-action="play-file"]').count(), 1);
    await host.fail(page, "play_video", "El archivo aún no existe en el disco");
    await page.click('[data-action="play-file"]');
    await page.waitForFunction(() => window.__fakeHost.callsOf("play_video").length === 1);
    assert.deepEqual(await host.calls(page, "play_video"), [{ id: 1, fileId: 0 }]);
    await page.waitForFunction(() =>
      window.__fakeHost.delivered.some((call) => call.cmd === "play_video"),
    );
    await recordShown(
      page,
      { pieces_completed: 90 },
      '.detail-tab[data-tab="pieces"]',
      "Pieces (90/227)",
    );
    assert.equal(await page.locator(".dialog-error-box").count(), 0);
    await context.close();
  });

  it("shows the whole piece map, the per-file spans when split, and no split box for one file", async () => {
    const { page, context } = await open();
    await openDetail(page, 1);
    await page.click('.detail-tab[data-tab="pieces"]');
    assert.equal(await page.locator(".pieces-grid .piece-block").count(), 227);
    assert.equal(await page.locator(".pieces-grid .piece-block.completed").count(), 89);
    assert.equal(
      await page.getAttribute(".pieces-grid .piece-block >> nth=0", "title"),
      "Piece #0 (4 MB) - Verified & Completed",
    );
    assert.equal(
      await page.getAttribute(".pieces-grid .piece-block >> nth=100", "title"),
      "Piece #100 (4 MB) - Pending Download",
    );
    await page.check(".pieces-summary input[type=checkbox]");
    const cards = await page.$$eval(".file-span-card", (list) =>
      list.map((card) => [
        card.querySelector(".file-span-range").textContent,
        card.querySelector(".file-span-count").textContent,
        card.querySelectorAll(".piece-block").length,
      ]),
    );
    assert.deepEqual(cards, [
      ["#0 - #174", "88/175 (50.3%)", 175],
      ["#225 - #225", "1/1 (100.0%)", 1],
      ["#225 - #225", "1/1 (100.0%)", 1],
    ]);
    assert.equal(
      await page.getAttribute(".file-span-card >> nth=0 >> .piece-block >> nth=174", "title"),
      "Piece #174 (4 MB) - Pending",
    );

    await page.evaluate(() => {
      const detail = window.__fakeHost.details[1];
      window.__fakeHost.details[1] = {
        ...detail,
        files: detail.files.map((file) => ({ ...file, included: file.id === 0 })),
      };
    });
    await page.waitForSelector(".file-span-card", { state: "detached" });
    assert.equal(await page.locator(".pieces-summary input[type=checkbox]").count(), 0);
    assert.equal(await page.locator(".pieces-grid .piece-block").count(), 227);
    await context.close();
  });

  it("groups the peers by their markers and badges the trackers by health", async () => {
    const { page, context } = await open();
    await openDetail(page, 1);
    await page.click('.detail-tab[data-tab="peers"]');
    assert.deepEqual(await texts(page, ".detail-table thead th"), [
      "Address",
      "Client / Protocol",
      "Down Speed",
      "Up Speed",
    ]);
    assert.deepEqual(await texts(page, ".detail-table .peer-category-header"), [
      "Active Swarm Sessions (2)",
      "Connecting / Handshaking (1)",
      "Discovered Swarm Candidates",
    ]);
    assert.deepEqual(
      await texts(page, ".detail-table tbody tr:not(.peer-category-header) td:nth-child(3)"),
      ["500 KB/s", "500 KB/s", "-", "-"],
    );
    await page.click('.detail-tab[data-tab="trackers"]');
    const badges = await page.$$eval(".detail-table tbody tr", (trs) =>
      trs.map((tr) => [tr.querySelector(".status-badge").className, tr.textContent]),
    );
    assert.deepEqual(badges, [
      ["status-badge finished", "DHT (Mainline Kademlia)Working (Connected)"],
      ["status-badge finished", "PEX (Peer Exchange)Working (Connected)"],
      ["status-badge finished", "LSD (Local Service Discovery)Working"],
      [
        "status-badge finished",
        "udp://tracker.opentrackr.org:1337/announce" + "Announced / Active",
      ],
      ["status-badge paused", "udp://open.stealth.si:80/announceStandby"],
    ]);
    await context.close();
  });
});

describe("file-selection dialog", () => {
  async function openEditor(page) {
    await openDetail(page, 1);
    await page.click('.detail-tab[data-tab="files"]');
    await page.click('[data-action="edit-files"]');
    await page.waitForSelector(".edit-files-dialog");
  }

  const ticked = (page) =>
    page.$$eval(".edit-files-dialog .file-chooser-row", (rows) =>
      rows.filter((r) => r.querySelector("input").checked).map((r) => Number(r.dataset.fileId)),
    );

  it("starts from the included files, saves the choice, closes and refreshes the panel", async () => {
    const { page, context } = await open();
    await openEditor(page);
    assert.equal(await text(page, ".edit-files-dialog .dialog-subtitle"), "Big Buck Bunny 1080p");
    assert.deepEqual(await ticked(page), [0, 2, 3]);
    await page.click(".edit-files-dialog >> text=Deselect All");
    assert.equal(
      await text(page, ".edit-files-dialog .file-chooser-warning"),
      "⚠️ Select at least one file to proceed",
    );
    assert.ok(await page.isDisabled(".edit-files-dialog button[type=submit]"));
    assert.equal(
      await page.getAttribute(".edit-files-dialog .file-chooser-summary b >> nth=1", "class"),
      "size-none",
    );
    await page.click('.edit-files-dialog .file-chooser-row[data-file-id="1"]');
    await page.click('.edit-files-dialog .file-chooser-row[data-file-id="0"] input');
    assert.equal(
      await text(page, ".edit-files-dialog .file-chooser-summary"),
      "selected: 2 / 4Selected size: 900 MB / 902 MB",
    );

    await host.hold(page, "update_torrent_files");
    await page.click(".edit-files-dialog button[type=submit]");
    assert.equal(await text(page, ".edit-files-dialog button[type=submit]"), "Saving...");
    assert.ok(await page.isDisabled(".edit-files-dialog button[type=submit]"));
    assert.ok(await page.isDisabled(".edit-files-dialog .modal-footer .btn-secondary"));
    await page.evaluate(() => {
      const detail = window.__fakeHost.details[1];
      window.__fakeHost.details[1] = {
        ...detail,
        files: detail.files.map((file) => ({ ...file, included: file.id <= 1 })),
      };
    });
    const before = await detailCallCount(page);
    await host.release(page, "update_torrent_files");
    await page.waitForSelector(".edit-files-dialog", { state: "detached" });
    assert.deepEqual(await host.calls(page, "update_torrent_files"), [
      { id: 1, selectedFiles: [1, 0] },
    ]);
    assert.ok((await detailCallCount(page)) > before);
    await page.waitForFunction(
      () =>
        document.querySelector(".file-selection-toolbar .trackers-count-badge")?.textContent ===
        "2 / 4 selected",
    );
    await context.close();
  });

  it("shows a refused save unchanged and keeps the choice; the backdrop closes it", async () => {
    const { page, context } = await open();
    await openEditor(page);
    await host.fail(page, "update_torrent_files", "can't update initializing torrent");
    await page.click('.edit-files-dialog .file-chooser-row[data-file-id="3"]');
    await page.click(".edit-files-dialog button[type=submit]");
    await page.waitForSelector(".edit-files-dialog .dialog-error-box");
    assert.equal(
      await text(page, ".edit-files-dialog .dialog-error-box"),
      "can't update initializing torrent",
    );
    assert.deepEqual(await ticked(page), [0, 2]);
    assert.equal(await text(page, ".edit-files-dialog button[type=submit]"), "Save Changes");
    await page.click(".edit-files-dialog .modal-body");
    assert.equal(await page.locator(".edit-files-dialog").count(), 1);
    await clickBackdrop(page);
    await page.waitForSelector(".edit-files-dialog", { state: "detached" });
    await context.close();
  });

  it("ticks every file when the record reports none included", async () => {
    const detail = bunnyDetail();
    detail.files = detail.files.map((file) => ({ ...file, included: false }));
    const { page, context } = await open({ details: { 1: detail } });
    await openDetail(page, 1);
    await page.click('.detail-tab[data-tab="files"]');
    assert.equal(
      await text(page, ".file-selection-toolbar .trackers-count-badge"),
      "0 / 4 selected",
    );
    assert.deepEqual(await texts(page, ".detail-table .peer-category-header"), [
      "Excluded Files (4)",
    ]);
    await page.click('[data-action="edit-files"]');
    assert.deepEqual(await ticked(page), [0, 1, 2, 3]);
    await context.close();
  });
});

describe("add dialog", () => {
  const addButton = ".add-dialog button[type=submit]";

  it("previews a typed file path on leaving the field, lets files be chosen and adds them", async () => {
    const { page, context, problems } = await open();
    await page.click(".header-actions .btn-primary");
    await page.waitForSelector(".add-dialog");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "add-source");
    assert.equal(await page.inputValue("#add-source"), "");
    assert.ok(await page.isDisabled(addButton));

    await page.fill("#add-source", "  /home/me/tears.torrent ");
    assert.deepEqual(await host.calls(page, "preview_torrent"), []);
    await page.click(".add-dialog .modal-title");
    await page.waitForSelector(".add-dialog .file-chooser-row");
    assert.deepEqual(await host.calls(page, "preview_torrent"), [
      { source: "/home/me/tears.torrent" },
    ]);
    assert.equal(await page.locator(".add-dialog .file-chooser-row input:checked").count(), 3);
    assert.equal(
      await text(page, ".add-dialog .file-chooser-summary"),
      "selected: 3 / 3Selected size: 1.5 GB / 1.5 GB",
    );
    assert.ok(await page.isVisible(".video-tip"));

    // Leaving the field again once a preview shows asks for nothing.
    await page.focus("#add-source");
    await page.click(".add-dialog .modal-title");
    assert.equal((await host.calls(page, "preview_torrent")).length, 1);

    await page.click(".add-dialog >> text=Deselect All");
    assert.equal(
      await text(page, ".add-dialog .file-chooser-warning"),
      "⚠️ Select at least one file to proceed",
    );
    assert.ok(await page.isDisabled(addButton));
    assert.equal(await page.locator(".video-tip").count(), 0);
    await page.click('.add-dialog .file-chooser-row[data-file-id="2"]');
    assert.equal(await page.locator(".video-tip").count(), 0);
    await page.click('.add-dialog .file-chooser-row[data-file-id="0"] input');
    assert.ok(await page.isVisible(".video-tip"));
    await page.check(".video-tip input[type=checkbox]");
    await page.waitForFunction(() => window.__fakeHost.callsOf("update_config").length === 1);
    const [written] = await host.calls(page, "update_config");
    assert.deepEqual(written.config, {
      ...CONFIG,
      sequential_download: true,
      prioritize_first_last_pieces: true,
    });
    await page.check(".add-dialog >> text=Start in paused state");

    await page.click(addButton);
    await page.waitForSelector(".add-dialog", { state: "detached" });
    assert.deepEqual(await host.calls(page, "add_torrent"), [
      {
        source: "/home/me/tears.torrent",
        outputFolder: "/home/me/Downloads",
        selectedFiles: [2, 0],
        startPaused: true,
        sequential: true,
      },
    ]);
    assert.equal(await text(page, ".toast"), "Torrent added to downloads");
    assert.ok((await host.calls(page, "get_global_stats")).length >= 2);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows a failed file preview unchanged, stays quiet for a magnet and then adds all files", async () => {
    const { page, context } = await open();
    await host.fail(page, "preview_torrent", "Failed to parse torrent file: invalid bencoding");
    await page.click(".header-actions .btn-primary");
    await page.fill("#add-source", "/home/me/broken.torrent");
    await page.click(".add-dialog .modal-title");
    await page.waitForSelector(".add-dialog .dialog-error-box");
    assert.equal(
      await text(page, ".add-dialog .dialog-error-box"),
      "Failed to parse torrent file: invalid bencoding",
    );
    assert.ok(await page.isEnabled(addButton));

    const magnet = "magnet:?xt=urn:btih:c9e15763f722f23e98a29decdfae341b98d53056&dn=Tears";
    await page.fill("#add-source", magnet);
    await page.click(".add-dialog .modal-title");
    await page.waitForFunction(() => window.__fakeHost.callsOf("preview_torrent").length === 2);
    await page.waitForSelector(".add-dialog .dialog-muted-line", { state: "detached" });
    assert.equal(await page.locator(".add-dialog .dialog-error-box").count(), 0);
    assert.equal(await page.locator(".add-dialog .file-chooser-row").count(), 0);
    // Without a preview, leaving the field asks again.
    await page.focus("#add-source");
    await page.click(".add-dialog .modal-title");
    await page.waitForFunction(() => window.__fakeHost.callsOf("preview_torrent").length === 3);

    await page.press("#add-source", "Enter");
    await page.waitForSelector(".add-dialog", { state: "detached" });
    assert.deepEqual(await host.calls(page, "add_torrent"), [
      {
        source: magnet,
        outputFolder: "/home/me/Downloads",
        selectedFiles: null,
        startPaused: false,
        sequential: false,
      },
    ]);
    await context.close();
  });

  it("keeps everything after a refused add and shows the busy button while adding", async () => {
    const { page, context } = await open();
    await page.click(".header-actions .btn-primary");
    await page.fill("#add-source", "/home/me/tears.torrent");
    await page.click(".add-dialog .modal-title");
    await page.waitForSelector(".add-dialog .file-chooser-row");
    await page.click('.add-dialog .file-chooser-row[data-file-id="2"]');
    await host.hold(page, "add_torrent");
    await host.fail(page, "add_torrent", "Torrent added in list-only mode");
    await page.click(addButton);
    assert.equal(await text(page, addButton), "Adding...");
    assert.ok(await page.isDisabled(addButton));
    assert.ok(await page.isDisabled(".add-dialog .modal-footer .btn-secondary"));
    await host.release(page, "add_torrent");
    await page.waitForSelector(".add-dialog .dialog-error-box");
    assert.equal(
      await text(page, ".add-dialog .dialog-error-box"),
      "Torrent added in list-only mode",
    );
    assert.equal(await text(page, addButton), "Add Torrent");
    assert.equal(await page.inputValue("#add-source"), "/home/me/tears.torrent");
    assert.equal(await page.locator(".add-dialog .file-chooser-row input:checked").count(), 2);
    assert.equal(await page.locator(".toast").count(), 0);
    await context.close();
  });

  it("picks a torrent file with the BitTorrent filter and reports a failing picker", async () => {
    const { page, context } = await open();
    await page.click(".header-actions .btn-primary");
    await host.set(page, { picker: "/home/me/picked.torrent" });
    await page.click(".add-dialog .source-row .btn-secondary");
    await page.waitForSelector(".add-dialog .file-chooser-row");
    assert.deepEqual(
      (await host.pickerCalls(page)).map((call) => call.options),
      [{ multiple: false, filters: [{ name: "BitTorrent Files", extensions: ["torrent"] }] }],
    );
    assert.equal(await page.inputValue("#add-source"), "/home/me/picked.torrent");
    assert.deepEqual(await host.calls(page, "preview_torrent"), [
      { source: "/home/me/picked.torrent" },
    ]);
    await host.set(page, { pickerFail: "portal not available" });
    await page.click(".add-dialog .source-row .btn-secondary");
    await page.waitForSelector(".add-dialog .dialog-error-box");
    assert.equal(
      await text(page, ".add-dialog .dialog-error-box"),
      "Failed to open file picker: portal not available",
    );
    await context.close();
  });

  it("a second drop replaces the source and its preview; the backdrop closes while previewing", async () => {
    const { page, context } = await open();
    const drop = (path) =>
      page.evaluate(
        (p) =>
          window.__zarnowelEvent(
            "drag-drop",
            JSON.stringify({ paths: [p], position: { x: 1, y: 1 } }),
          ),
        path,
      );
    await drop("/tmp/first.torrent");
    await page.waitForSelector(".add-dialog .file-chooser-row");
    await page.click('.add-dialog .file-chooser-row[data-file-id="1"]');
    await drop("/tmp/second.torrent");
    await page.waitForFunction(() => window.__fakeHost.callsOf("preview_torrent").length === 2);
    await page.waitForFunction(
      () => document.querySelectorAll(".add-dialog .file-chooser-row input:checked").length === 3,
    );
    assert.equal(await page.inputValue("#add-source"), "/tmp/second.torrent");

    await host.hold(page, "preview_torrent");
    await page.fill("#add-source", "");
    await drop("/tmp/third.torrent");
    await page.waitForSelector(".add-dialog .dialog-muted-line");
    assert.equal(await text(page, ".add-dialog .dialog-muted-line"), "Inspecting metadata...");
    await clickBackdrop(page);
    await page.waitForSelector(".add-dialog", { state: "detached" });
    await host.release(page, "preview_torrent");
    await context.close();
  });

  it("previews a changed source again and drops a late answer for a source no longer in the field", async () => {
    const only = (name, files) => ({
      ...PREVIEW,
      name,
      info_hash: name.padEnd(40, "0"),
      files: files.map((filename, id) => ({ ...PREVIEW.files[1], id, filename })),
    });
    const { page, context } = await open({
      previews: {
        "/t/b.torrent": only("b", ["b-one.txt", "b-two.txt"]),
        "/t/c.torrent": only("c", ["c-one.txt", "c-two.txt", "c-three.txt", "c-four.txt"]),
      },
    });
    const names = () => texts(page, ".add-dialog .file-chooser-name");
    const leaveField = () => page.click(".add-dialog .modal-title");
    await page.click(".header-actions .btn-primary");
    await page.fill("#add-source", "/t/a.torrent");
    await leaveField();
    await page.waitForSelector(".add-dialog .file-chooser-row");
    assert.equal((await names()).length, 3);

    // Two answers held back; the field changes between them.
    await host.hold(page, "preview_torrent");
    await page.fill("#add-source", "/t/b.torrent");
    assert.deepEqual(await names(), []);
    await leaveField();
    await page.fill("#add-source", "/t/c.torrent");
    await leaveField();
    assert.equal(await text(page, ".add-dialog .dialog-muted-line"), "Inspecting metadata...");
    assert.deepEqual(await names(), []);
    await host.release(page, "preview_torrent");
    await page.waitForSelector(".add-dialog .dialog-muted-line", { state: "detached" });
    assert.deepEqual(await names(), ["c-one.txt", "c-two.txt", "c-three.txt", "c-four.txt"]);
    assert.deepEqual(
      (await host.calls(page, "preview_torrent")).map((call) => call.source),
      ["/t/a.torrent", "/t/b.torrent", "/t/c.torrent"],
    );

    // Back to the first source: previewed again, and the add sends ticks from its own list.
    await page.click('.add-dialog .file-chooser-row[data-file-id="1"]');
    await page.fill("#add-source", "/t/a.torrent");
    await leaveField();
    await page.waitForSelector(".add-dialog .file-chooser-row");
    await page.click('.add-dialog .file-chooser-row[data-file-id="0"]');
    await page.click(addButton);
    await page.waitForSelector(".add-dialog", { state: "detached" });
    const [args] = await host.calls(page, "add_torrent");
    assert.equal(args.source, "/t/a.torrent");
    assert.deepEqual(args.selectedFiles, [1, 2]);
    await context.close();
  });

  it("never shows the video tip and always adds sequentially when that is on globally", async () => {
    const { page, context } = await open({ config: { ...CONFIG, sequential_download: true } });
    await page.click(".header-actions .btn-primary");
    await page.fill("#add-source", "/home/me/tears.torrent");
    await page.click(".add-dialog .modal-title");
    await page.waitForSelector(".add-dialog .file-chooser-row");
    assert.equal(await page.locator(".video-tip").count(), 0);
    await page.click(addButton);
    await page.waitForSelector(".add-dialog", { state: "detached" });
    const [args] = await host.calls(page, "add_torrent");
    assert.equal(args.sequential, true);
    assert.deepEqual(args.selectedFiles, [0, 1, 2]);
    await context.close();
  });
});

describe("delete dialog", () => {
  it("asks with the name, removes with the files when ticked and shows the toast", async () => {
    const { page, context } = await open();
    await page.click('tr[data-id="1"] [data-action="delete"]');
    await page.waitForSelector(".delete-dialog");
    assert.equal(await text(page, ".delete-dialog .modal-title"), "Remove Torrent");
    assert.equal(
      await text(page, ".delete-text"),
      "Are you sure you want to remove Big Buck Bunny 1080p from Zarnowel?",
    );
    assert.equal(await text(page, ".delete-text b"), "Big Buck Bunny 1080p");
    await page.check(".delete-option input");
    assert.equal(
      await page.getAttribute(".delete-option", "class"),
      "checkbox-label delete-option on",
    );
    await page.click(".delete-dialog .btn-danger");
    await page.waitForSelector(".delete-dialog", { state: "detached" });
    assert.deepEqual(await host.calls(page, "delete_torrent"), [{ id: 1, deleteFiles: true }]);
    assert.equal(await text(page, ".toast"), "Torrent removed");
    assert.equal(await page.locator('tr[data-id="1"]').count(), 0);
    await context.close();
  });

  it("sends nothing for Cancel or the backdrop, and deleteFiles false when unticked", async () => {
    const { page, context } = await open({ config: { ...CONFIG, language: "es" } });
    await page.click('tr[data-id="2"] [data-action="delete"]');
    assert.equal(
      await text(page, ".delete-text"),
      "¿Estás seguro de que deseas eliminar Sintel 4K de Zarnowel?",
    );
    await page.click(".delete-dialog .modal-footer .btn-secondary");
    await page.waitForSelector(".delete-dialog", { state: "detached" });
    await page.click('tr[data-id="2"] [data-action="delete"]');
    await page.click(".delete-dialog .modal-body");
    assert.equal(await page.locator(".delete-dialog").count(), 1);
    await clickBackdrop(page);
    await page.waitForSelector(".delete-dialog", { state: "detached" });
    assert.deepEqual(await host.calls(page, "delete_torrent"), []);
    await page.click('tr[data-id="2"] [data-action="delete"]');
    await page.click(".delete-dialog .btn-danger");
    await page.waitForSelector(".delete-dialog", { state: "detached" });
    assert.deepEqual(await host.calls(page, "delete_torrent"), [{ id: 2, deleteFiles: false }]);
    await context.close();
  });
});

describe("play dialog", () => {
  it("lists the included videos and keeps a played file's button busy until 1,500 ms after the answer", async () => {
    const { page, context } = await open();
    await stopClock(page);
    await host.hold(page, "get_torrent_detail");
    await page.click('tr[data-id="1"] [data-action="play"]');
    await page.waitForSelector(".play-dialog");
    assert.equal(await text(page, ".play-dialog .dialog-muted-line"), "Loading media info...");
    await host.release(page, "get_torrent_detail");
    await page.waitForSelector(".video-card");
    assert.deepEqual(await texts(page, ".video-card-name"), ["Big Buck Bunny/bbb_1080p.mkv"]);
    assert.equal(await text(page, ".video-card-pct"), "50.0%");
    assert.equal(await text(page, ".video-card-bytes"), "(350 MB / 700 MB)");

    const button = ".video-card .video-play-btn";
    await host.hold(page, "play_video");
    await page.click(button);
    assert.equal(await text(page, button), "Saving...");
    assert.ok(await page.isDisabled(button));
    await page.clock.runFor(3000);
    assert.ok(await page.isDisabled(button), "busy while the host has not answered");
    await host.release(page, "play_video");
    await page.waitForFunction(() => window.__fakeHost.callsOf("play_video").length === 1);
    await page.clock.runFor(1400);
    assert.ok(await page.isDisabled(button), "still busy 1,400 ms after the answer");
    await page.clock.runFor(150);
    await page.waitForFunction((b) => !document.querySelector(b).disabled, button);
    assert.equal(await text(page, button), "Play");
    assert.deepEqual(await host.calls(page, "play_video"), [{ id: 1, fileId: 0 }]);
    await context.close();
  });

  it("shows a refused play and a failing poll unchanged and frees the button at once", async () => {
    const { page, context } = await open();
    await page.click('tr[data-id="1"] [data-action="play"]');
    await page.waitForSelector(".video-card");
    await host.fail(page, "play_video", "El archivo aún no se ha descargado en el disco");
    await page.click(".video-play-btn");
    await page.waitForSelector(".play-dialog .dialog-error-box");
    assert.equal(
      await text(page, ".play-dialog .dialog-error-box"),
      "El archivo aún no se ha descargado en el disco",
    );
    assert.ok(await page.isEnabled(".video-play-btn"));

    await host.fail(page, "get_torrent_detail", "Torrent ID 1 not found");
    await page.waitForFunction(
      () =>
        document.querySelector(".play-dialog .dialog-error-box")?.textContent ===
        "Torrent ID 1 not found",
    );
    assert.equal(await page.locator(".video-card").count(), 1);
    await host.succeed(page, "get_torrent_detail");
    const whole = bunnyDetail().files.map((file) => ({ ...file, progress_bytes: file.length }));
    await recordShown(page, { files: whole }, ".play-dialog .video-card-pct", "100.0%");
    assert.equal(await text(page, ".play-dialog .dialog-error-box"), "Torrent ID 1 not found");
    await clickBackdrop(page);
    await page.waitForSelector(".play-dialog", { state: "detached" });
    await context.close();
  });

  it("says so when every video file is excluded", async () => {
    const detail = sintelDetail();
    detail.files = detail.files.map((file) => ({ ...file, included: !file.is_video }));
    const { page, context } = await open({ details: { 1: bunnyDetail(), 2: detail } });
    await page.click('tr[data-id="2"] [data-action="play"]');
    await page.waitForSelector(".play-dialog .dialog-empty-note");
    assert.equal(
      await text(page, ".play-dialog .dialog-empty-note"),
      "No video files available in this torrent",
    );
    await context.close();
  });
});

describe("settings dialog", () => {
  const save = ".settings-dialog button[type=submit]";

  async function openSettings(page) {
    await page.click(".header-actions .btn-icon");
    await page.waitForSelector(".settings-dialog");
  }

  const lastConfig = async (page) => (await host.calls(page, "update_config")).at(-1)?.config;

  it("shows the loading view until both answers arrive; the backdrop closes it", async () => {
    const { page, context } = await open();
    await host.hold(page, "get_trackers");
    await page.click(".header-actions .btn-icon");
    await page.waitForSelector(".settings-loading");
    assert.equal(await text(page, ".settings-loading"), "Loading preferences...");
    await clickBackdrop(page);
    await page.waitForSelector(".settings-loading", { state: "detached" });
    await host.release(page, "get_trackers");
    await openSettings(page);
    assert.equal(await page.inputValue("#settings-language"), "en");
    await context.close();
  });

  it("applies a theme at once, writes it in the background and keeps it after Cancel", async () => {
    const { page, context } = await open();
    await openSettings(page);
    await page.click('[data-theme-choice="light"]');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    await page.waitForFunction(() => window.__fakeHost.callsOf("update_config").length === 1);
    assert.deepEqual(await lastConfig(page), { ...CONFIG, theme: "light" });
    // A write starts with the click, by asking for the host's settings.
    const asked = (await host.calls(page, "get_config")).length;
    await page.click('[data-theme-choice="light"]');
    assert.equal((await host.calls(page, "get_config")).length, asked);
    assert.equal((await host.calls(page, "update_config")).length, 1);
    await page.click(".settings-dialog .modal-footer .btn-secondary");
    await page.waitForSelector(".settings-dialog", { state: "detached" });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    assert.match(await page.getAttribute(".brand-logo-img", "src"), /logolight/);
    await openSettings(page);
    assert.equal(await page.getAttribute(".theme-toggle-btn.active", "data-theme-choice"), "light");
    assert.equal((await host.calls(page, "update_config")).length, 1);
    await context.close();
  });

  it("saves with Enter in the support e-mail field, not sending the support message", async () => {
    const { page, context } = await open();
    await openSettings(page);
    await page.click('.settings-nav-btn[data-tab="general"]');
    await page.uncheck(".settings-dialog >> text=Minimize to System Tray when closing window");
    await page.click('.settings-nav-btn[data-tab="help"]');
    await page.fill("#help-message", "The pieces tab froze");
    await page.fill("#help-email", "me@example.org");
    await page.press("#help-email", "Enter");
    await page.waitForSelector(".settings-dialog", { state: "detached" });
    assert.deepEqual(await lastConfig(page), { ...CONFIG, close_to_tray: false });
    assert.deepEqual(await host.calls(page, "send_support_ticket"), []);
    assert.deepEqual(await host.calls(page, "save_trackers"), []);
    assert.equal(await text(page, ".toast"), "Settings saved");
    await context.close();
  });

  it("saves limits and a reply address that the browser's own checks would refuse", async () => {
    const cases = [
      { down: "1.5", up: "-5", submit: "click", stored: [1, null] },
      { down: "-5", up: "2.9", submit: "enter", stored: [null, 2] },
      { down: "", up: "1500", submit: "enter", stored: [null, 1500] },
    ];
    const { page, context } = await open();
    for (const { down, up, submit, stored } of cases) {
      await openSettings(page);
      await page.click('.settings-nav-btn[data-tab="downloads"]');
      await page.fill("#settings-down-limit", down);
      await page.fill("#settings-up-limit", up);
      if (submit === "click") await page.click(save);
      else await page.press("#settings-up-limit", "Enter");
      await page.waitForSelector(".settings-dialog", { state: "detached" });
      const config = await lastConfig(page);
      assert.deepEqual(
        [config.download_limit_kbps, config.upload_limit_kbps],
        stored,
        `${down} / ${up} by ${submit}`,
      );
    }

    await openSettings(page);
    await page.click('.settings-nav-btn[data-tab="help"]');
    await page.fill("#help-email", "john");
    await page.press("#help-email", "Enter");
    await page.waitForSelector(".settings-dialog", { state: "detached" });
    assert.equal((await host.calls(page, "update_config")).length, cases.length + 1);
    assert.deepEqual(await host.calls(page, "send_support_ticket"), []);
    await context.close();
  });

  it("parses the limits, trims the player path and sends the trackers only when changed", async () => {
    const { page, context } = await open({
      config: { ...CONFIG, sequential_download: false, prioritize_first_last_pieces: true },
    });
    await openSettings(page);
    await page.click('.settings-nav-btn[data-tab="downloads"]');
    assert.equal(await page.inputValue("#settings-down-limit"), "0");
    assert.equal(await page.inputValue("#settings-up-limit"), "250");
    assert.ok(await page.isDisabled('[data-option="prioritize"] input'));
    assert.equal(await page.isChecked('[data-option="prioritize"] input'), false);
    await page.fill("#settings-down-limit", "1.5");
    await page.fill("#settings-up-limit", "");
    await page.fill("#settings-player", "  /usr/bin/mpv ");
    await page.click('.settings-nav-btn[data-tab="trackers"]');
    await page.fill(".trackers-textarea", "udp://a.example:1/announce\n");
    await page.fill(
      ".trackers-textarea",
      "udp://tracker.example.org:6969/announce\nhttp://tracker.example.net/announce",
    );
    await page.click(save);
    await page.waitForSelector(".settings-dialog", { state: "detached" });
    assert.deepEqual(await lastConfig(page), {
      ...CONFIG,
      download_limit_kbps: 1,
      upload_limit_kbps: null,
      external_player_path: "/usr/bin/mpv",
      sequential_download: false,
      prioritize_first_last_pieces: true,
    });
    assert.deepEqual(await host.calls(page, "save_trackers"), []);

    await openSettings(page);
    await page.click('.settings-nav-btn[data-tab="trackers"]');
    await page.fill(
      ".trackers-textarea",
      "  udp://one.example:80/announce  \n\n# my own list\nhttp://two.example/announce\n   ",
    );
    assert.equal(await text(page, ".trackers-panel .trackers-count-badge"), "2 active trackers");
    await page.click(save);
    await page.waitForSelector(".settings-dialog", { state: "detached" });
    assert.deepEqual(await host.calls(page, "save_trackers"), [
      { trackers: ["udp://one.example:80/announce", "http://two.example/announce"] },
    ]);
    await context.close();
  });

  it("shows a refused save unchanged and stays open", async () => {
    const { page, context } = await open();
    await openSettings(page);
    await host.hold(page, "update_config");
    await host.fail(
      page,
      "update_config",
      "Failed to save configuration: Permission denied (os error 13)",
    );
    await page.click(save);
    assert.equal(await text(page, save), "Saving...");
    assert.ok(await page.isDisabled(".settings-dialog .modal-footer .btn-secondary"));
    await host.release(page, "update_config");
    await page.waitForSelector(".settings-dialog .dialog-error-box");
    assert.equal(
      await text(page, ".settings-dialog .dialog-error-box"),
      "Failed to save configuration: Permission denied (os error 13)",
    );
    assert.equal(await text(page, save), "Save Settings");
    assert.equal(await page.locator(".toast").count(), 0);
    await context.close();
  });

  it("restores the default trackers on the host at once and reports a failed reset", async () => {
    const { page, context } = await open();
    await openSettings(page);
    await page.click('.settings-nav-btn[data-tab="trackers"]');
    assert.equal(await text(page, ".trackers-panel .trackers-count-badge"), "2 active trackers");
    await page.click('[data-action="restore-trackers"]');
    await page.waitForSelector(".dialog-notice-box");
    assert.equal(await text(page, ".dialog-notice-box"), "Default master trackers restored");
    assert.equal(await page.inputValue(".trackers-textarea"), DEFAULT_TRACKERS.join("\n"));
    assert.equal(await text(page, ".trackers-panel .trackers-count-badge"), "3 active trackers");
    await page.click(save);
    await page.waitForSelector(".settings-dialog", { state: "detached" });
    assert.deepEqual(await host.calls(page, "save_trackers"), []);

    await openSettings(page);
    await page.click('.settings-nav-btn[data-tab="trackers"]');
    await host.fail(page, "reset_trackers", "Failed to write trackers file");
    await page.click('[data-action="restore-trackers"]');
    await page.waitForSelector(".settings-dialog .dialog-error-box");
    assert.equal(
      await text(page, ".settings-dialog .dialog-error-box"),
      "Failed to reset trackers: Failed to write trackers file",
    );
    await context.close();
  });

  it("ties the prioritize box to sequential downloading", async () => {
    const { page, context } = await open();
    await openSettings(page);
    await page.click('.settings-nav-btn[data-tab="downloads"]');
    const sequential = '[data-option="sequential"] input';
    const prioritize = '[data-option="prioritize"] input';
    await page.check(sequential);
    assert.ok(await page.isChecked(prioritize));
    assert.ok(await page.isEnabled(prioritize));
    await page.uncheck(prioritize);
    await page.uncheck(sequential);
    assert.ok(await page.isDisabled(prioritize));
    await page.check(sequential);
    assert.ok(await page.isChecked(prioritize));
    await page.click(save);
    await page.waitForSelector(".settings-dialog", { state: "detached" });
    const saved = await lastConfig(page);
    assert.equal(saved.sequential_download, true);
    assert.equal(saved.prioritize_first_last_pieces, true);
    await context.close();
  });

  it("switches the dialog's language at once and leaves the page in English after Cancel", async () => {
    const { page, context } = await open();
    await openSettings(page);
    await page.selectOption("#settings-language", "es");
    assert.equal(await text(page, '.settings-nav-btn[data-tab="general"]'), "Configuración");
    assert.equal(await text(page, save), "Guardar Ajustes");
    await page.click(".settings-dialog .modal-footer .btn-secondary");
    await page.waitForSelector(".settings-dialog", { state: "detached" });
    assert.equal(await text(page, ".header-actions .btn-primary"), "Add Torrent");
    await openSettings(page);
    assert.equal(await page.inputValue("#settings-language"), "en");
    await page.selectOption("#settings-language", "es");
    await page.click(save);
    await page.waitForSelector(".settings-dialog", { state: "detached" });
    assert.equal(await text(page, ".toast"), "Ajustes guardados");
    await context.close();
  });

  it("uses the folder and player pickers and reports their failures", async () => {
    const { page, context } = await open();
    await openSettings(page);
    await page.click('.settings-nav-btn[data-tab="downloads"]');
    await host.set(page, { picker: null });
    await page.click('[data-action="browse-player"]');
    await page.waitForFunction(
      () => window.__fakeHost.calls.filter((c) => c.kind === "open-dialog").length === 1,
    );
    await host.set(page, { picker: "/mnt/media/torrents" });
    await page.click('[data-action="browse-folder"]');
    await page.waitForFunction(
      () => document.querySelector("#settings-download-dir").value === "/mnt/media/torrents",
    );
    // The folder's answer came after the player picker's empty one: both are drawn now.
    assert.equal(await page.inputValue("#settings-player"), "");
    await host.set(page, { picker: "/usr/bin/vlc" });
    await page.click('[data-action="browse-player"]');
    await page.waitForFunction(
      () => document.querySelector("#settings-player").value === "/usr/bin/vlc",
    );
    const options = (await host.pickerCalls(page)).map((call) => call.options);
    assert.deepEqual(options, [
      { multiple: false, filters: [{ name: "Executable", extensions: ["exe", "app", "sh", "*"] }] },
      { directory: true, multiple: false, defaultPath: "/home/me/Downloads" },
      { multiple: false, filters: [{ name: "Executable", extensions: ["exe", "app", "sh", "*"] }] },
    ]);
    await page.click('[data-action="clear-player"]');
    assert.equal(await page.inputValue("#settings-player"), "");
    assert.equal(await page.locator('[data-action="clear-player"]').count(), 0);

    await host.set(page, { pickerFail: "no portal" });
    await page.click('[data-action="browse-folder"]');
    await page.waitForSelector(".settings-dialog .dialog-error-box");
    assert.equal(
      await text(page, ".settings-dialog .dialog-error-box"),
      "Failed to open folder selector: no portal",
    );
    await page.click('[data-action="browse-player"]');
    await page.waitForFunction(
      () =>
        document.querySelector(".settings-dialog .dialog-error-box")?.textContent ===
        "Failed to open player selector: no portal",
    );
    await page.click(save);
    await page.waitForSelector(".settings-dialog", { state: "detached" });
    assert.equal((await lastConfig(page)).download_dir, "/mnt/media/torrents");
    await context.close();
  });
});

describe("support form", () => {
  async function openHelp(page) {
    await page.click(".header-actions .btn-icon");
    await page.waitForSelector(".settings-dialog");
    await page.click('.settings-nav-btn[data-tab="help"]');
  }

  it("refuses an empty message, sends with images and without logs when they fail", async () => {
    const { page, context } = await open();
    await openHelp(page);
    const send = ".help-send-btn";
    assert.ok(await page.isDisabled(send));
    await page.fill("#help-message", "    ");
    assert.ok(await page.isDisabled(send));
    assert.deepEqual(await texts(page, ".attached-item-chip"), ["zarnowel.log"]);

    await host.set(page, { picker: ["/home/me/a.png", "/home/me/b.jpg"] });
    await page.click(".help-attach-btn");
    await page.waitForFunction(() => document.querySelectorAll(".attached-item-chip").length === 3);
    await host.set(page, { picker: ["/home/me/b.jpg", "C:\\shots\\c.webp"] });
    await page.click(".help-attach-btn");
    await page.waitForFunction(() => document.querySelectorAll(".attached-item-chip").length === 4);
    assert.deepEqual(await texts(page, ".attached-item-chip"), [
      "zarnowel.log",
      "a.png",
      "b.jpg",
      "c.webp",
    ]);
    assert.deepEqual((await host.pickerCalls(page))[0].options, {
      multiple: true,
      filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "webp", "bmp"] }],
    });
    await page.click('.attached-item-chip[title="/home/me/a.png"] .attached-item-remove');

    await host.fail(page, "get_diagnostic_logs", "log file unreadable");
    await host.hold(page, "send_support_ticket");
    await page.fill("#help-message", "  The add dialog froze  ");
    await page.fill("#help-email", " ");
    await page.click(send);
    await page.waitForFunction(() => window.__fakeHost.callsOf("send_support_ticket").length === 1);
    assert.equal(await text(page, send), "Sending...");
    assert.ok(await page.isDisabled(send));
    await host.release(page, "send_support_ticket");
    await page.waitForSelector(".help-alert.success");
    assert.equal(
      await text(page, ".help-alert.success"),
      "Message sent successfully! We will review it shortly.",
    );
    assert.deepEqual(await host.calls(page, "send_support_ticket"), [
      {
        message: "The add dialog froze",
        userEmail: null,
        includeLogs: true,
        logs: null,
        imagePaths: ["/home/me/b.jpg", "C:\\shots\\c.webp"],
      },
    ]);
    assert.equal(await page.inputValue("#help-message"), "");
    assert.deepEqual(await texts(page, ".attached-item-chip"), ["zarnowel.log"]);
    assert.equal(await text(page, send), "Send Message");
    await context.close();
  });

  it("sends the logs when included, shows a refused ticket unchanged and keeps the message", async () => {
    const { page, context } = await open();
    await openHelp(page);
    await page.fill("#help-email", " me@example.org ");
    await page.fill("#help-message", "Crash on start");
    await host.fail(page, "send_support_ticket", "Error de conexión al enviar reporte: timeout");
    await page.click(".help-send-btn");
    await page.waitForSelector(".help-alert.error");
    assert.equal(
      await text(page, ".help-alert.error"),
      "Error de conexión al enviar reporte: timeout",
    );
    assert.equal(await page.inputValue("#help-message"), "Crash on start");
    const [sent] = await host.calls(page, "send_support_ticket");
    assert.equal(sent.logs, "=== Zarnowel diagnostic report ===");
    assert.equal(sent.userEmail, "me@example.org");

    await page.uncheck(".help-logs-checkbox input");
    assert.equal(await page.locator(".attached-items-container").count(), 0);
    await host.succeed(page, "send_support_ticket");
    await page.click(".help-send-btn");
    await page.waitForSelector(".help-alert.success");
    assert.equal(await page.locator(".help-alert.error").count(), 0);
    const second = (await host.calls(page, "send_support_ticket"))[1];
    assert.equal(second.includeLogs, false);
    assert.equal(second.logs, null);
    assert.equal((await host.calls(page, "get_diagnostic_logs")).length, 1);
    // The form survives a tab switch.
    await page.click('.settings-nav-btn[data-tab="about"]');
    await page.click('.settings-nav-btn[data-tab="help"]');
    assert.equal(await page.inputValue("#help-email"), "me@example.org");
    await context.close();
  });
});

describe("about page", () => {
  it("shows the version, toggles the release notes and opens links, falling back to a new window", async () => {
    const { page, context } = await open({ config: { ...CONFIG, theme: "light" } });
    await page.click(".header-actions .btn-icon");
    await page.click('.settings-nav-btn[data-tab="about"]');
    assert.equal(await text(page, ".about-version-badge"), "v0.6");
    assert.match(await page.getAttribute(".about-logo-img", "src"), /logolight/);
    assert.equal(await text(page, ".about-author-name"), "Zarnowel team");
    assert.equal(await page.locator(".changelog-content").count(), 0);
    await page.click(".changelog-toggle-btn");
    assert.deepEqual(await texts(page, ".changelog-version-tag"), [
      "v0.6",
      "v0.5",
      "v0.4",
      "v0.3",
      "v0.2",
      "v0.1",
    ]);
    assert.ok(await page.$eval(".changelog-chevron", (icon) => icon.classList.contains("rotated")));
    assert.equal(await page.locator(".changelog-version-tag.current").count(), 1);
    assert.equal(await text(page, ".changelog-version-date"), "Latest");
    assert.equal(
      await text(page, ".changelog-version-block >> nth=0 >> li >> nth=0"),
      "Dedicated in-app Help section with direct ticket dispatching to support@zarnowel.app.",
    );

    await page.evaluate(() => {
      window.__opened = [];
      window.open = (url) => {
        window.__opened.push(url);
        return null;
      };
    });
    await page.click(".about-link-btn >> nth=0");
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((call) => call.kind === "open-url"),
    );
    await host.set(page, { openUrlFail: "no browser" });
    await page.click(".about-link-btn >> nth=1");
    await page.waitForFunction(() => window.__opened.length === 1);
    const urls = await page.evaluate(() => [
      window.__fakeHost.calls.filter((c) => c.kind === "open-url").map((c) => c.url),
      window.__opened,
    ]);
    assert.deepEqual(urls, [
      ["https://zarnowel.app", "https://community.zarnowel.app"],
      ["https://community.zarnowel.app"],
    ]);

    await page.click('.settings-nav-btn[data-tab="general"]');
    await page.selectOption("#settings-language", "es");
    await page.click('.settings-nav-btn[data-tab="about"]');
    assert.equal(await text(page, ".about-author-name"), "Equipo de Zarnowel");
    assert.equal(await text(page, ".about-link-btn >> nth=1"), "Comunidad");
    assert.equal(
      await text(page, ".changelog-toggle-btn"),
      "Registro de Cambios / Notas de la Versión",
    );
    // The notes stay open across tab switches and stay in English.
    assert.equal(await text(page, ".changelog-version-date"), "Latest");
    await context.close();
  });
});
