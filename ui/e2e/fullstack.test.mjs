// The real page against the real engine: the HTTP test host serves the embedded page and carries
// its bridge; real peers (opentracker, aria2c) seed on loopback. Run inside scripts/in-netns.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser } from "./support.mjs";
import {
  Processes,
  fileDigest,
  makeRoot,
  makeTorrent,
  openHostPage,
  removeRoot,
  startHost,
  startSeeder,
  startTracker,
  trackerAddress,
  waitFor,
} from "./fullstack-support.mjs";
import { detailFaults, sweepTable } from "./fit-support.mjs";

const KiB = 1024;
const ARABIC = "مجموعة المحاضرات العربية الكاملة";
const MiB = 1024 * KiB;

let chromium;

before(async () => {
  chromium = await launchBrowser();
});

after(async () => {
  await chromium?.close();
});

// A fresh folder with its processes for one test; on failure the tails of the processes' logs
// are printed, and everything is stopped and removed in every case.
async function withWorld(run) {
  const root = await makeRoot();
  const processes = new Processes(root);
  const sessions = [];
  try {
    await run({ root, processes, sessions });
  } catch (error) {
    for (const label of ["host", "aria2c", "opentracker"]) {
      const log = processes.logOf(label);
      if (log) console.error(`--- ${label} (last lines)\n${log.split("\n").slice(-40).join("\n")}`);
    }
    const downloads = join(root, "downloads");
    if (existsSync(downloads)) {
      const listing = readdirSync(downloads, { recursive: true }).sort().join("\n");
      console.error(`--- files under ${downloads}\n${listing}`);
    }
    throw error;
  } finally {
    for (const session of sessions) await session.context.close().catch(() => undefined);
    await processes.stopAll();
    await removeRoot(root);
  }
}

// Starts the host on a fresh data folder whose master tracker list is the given one (null: the
// built-in list, unreachable inside the namespace), points the download folder at root/downloads
// through the settings command, and opens the page.
async function startApp({ root, processes, sessions }, trackers) {
  const host = await startHost(processes, join(root, "data"), trackers);
  const downloads = join(root, "downloads");
  const config = await host.invoke("get_config");
  await host.invoke("update_config", { config: { ...config, download_dir: downloads } });
  const session = await openHostPage(chromium.browser, host);
  sessions.push(session);
  return { host, downloads, ...session };
}

// The element that has the keyboard focus, described for messages; null while it is inside the
// open dialog (or nowhere), so that anything else is a focus that escaped the dialog.
const focusOutsideDialog = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    if (active === null || active === document.body || active.closest(".modal-overlay")) {
      return null;
    }
    return `${active.tagName}.${active.className} ${active.textContent}`.trim();
  });

// Presses Tab `times` times and answers every focus that landed outside the open dialog.
async function tabOutsideDialog(page, times) {
  const escaped = [];
  for (let i = 0; i < times; i += 1) {
    await page.keyboard.press("Tab");
    const outside = await focusOutsideDialog(page);
    if (outside !== null) escaped.push(outside);
  }
  return escaped;
}

const directionOf = (locator) => locator.evaluate((element) => getComputedStyle(element).direction);

const rowOf = (page, id) => page.locator(`tr.torrent-row[data-id="${id}"]`);

async function onlyTorrent(host) {
  const stats = await host.invoke("get_global_stats");
  assert.equal(stats.torrents.length, 1, `listed: ${JSON.stringify(stats.torrents)}`);
  return stats.torrents[0];
}

function waitForRowComplete(page, id) {
  return page.waitForFunction(
    (rowId) =>
      document.querySelector(`tr.torrent-row[data-id="${rowId}"] .progress-text`)?.textContent ===
      "100.0%",
    id,
    { polling: 250 },
  );
}

describe("full stack", () => {
  it("downloads a torrent file picked in the add dialog from a seeder to 100 %", () =>
    withWorld(async (world) => {
      const files = [
        { path: "disc one.bin", size: 2 * MiB + 123 },
        { path: "extras/two.bin", size: 1 * MiB + 7 },
        { path: "extras/readme.txt", size: 5 * KiB },
      ];
      const tracker = await trackerAddress();
      const seeded = makeTorrent(join(world.root, "seed"), "Fullstack Album", files, {
        announce: tracker.announce,
      });
      await startTracker(world.processes, tracker, [seeded.infoHash]);
      await startSeeder(world.processes, seeded);
      const { host, downloads, page, problems } = await startApp(world, [tracker.announce]);

      await page.locator(".app-header .btn-primary").click();
      const dialog = page.locator(".add-dialog");
      await dialog.waitFor();
      const pick = async (path) => {
        await page.evaluate((picked) => {
          window.__fullstack.pick = picked;
        }, path);
        await dialog.locator('button[title="Browse"]').click();
      };
      // A file that is not there: the engine's text comes back through the bridge's rejection.
      const missing = join(world.root, "missing.torrent");
      await pick(missing);
      const alert = dialog.locator('[role="alert"]');
      await alert.waitFor();
      assert.equal(await alert.textContent(), `error reading local file "${missing}"`);
      await pick(seeded.torrentFile);
      await waitFor("the preview's file rows", async () => {
        return (await dialog.locator(".file-chooser-row").count()) === files.length;
      });
      assert.equal(await page.locator("#add-source").inputValue(), seeded.torrentFile);
      assert.equal(await alert.count(), 0);
      await dialog.locator('button[type="submit"]').click();
      await dialog.waitFor({ state: "detached" });

      const summary = await onlyTorrent(host);
      assert.equal(summary.name, "Fullstack Album");
      assert.equal(summary.info_hash, seeded.infoHash);
      await waitForRowComplete(page, summary.id);

      const row = rowOf(page, summary.id);
      assert.equal(await row.locator(".torrent-name").textContent(), "Fullstack Album");
      const done = await onlyTorrent(host);
      assert.equal(done.progress_bytes, done.total_bytes);
      assert.equal(done.state, "seeding");
      await page.waitForFunction(
        (rowId) =>
          document.querySelector(`tr.torrent-row[data-id="${rowId}"] .status-badge-text`)
            ?.textContent === "seeding",
        summary.id,
      );
      assert.equal(done.file_count, files.length);
      const folder = join(downloads, "Fullstack Album");
      assert.equal(done.save_path, folder);
      files.forEach((file, index) => {
        assert.equal(
          fileDigest(join(folder, ...file.path.split("/"))),
          seeded.digest(index),
          file.path,
        );
      });
      const picks = await page.evaluate(() =>
        window.__fullstack.calls.filter((call) => call.kind === "open-dialog"),
      );
      assert.equal(picks.length, 2);
      assert.deepEqual(problems, []);
    }));

  it("adds a magnet with a file left out, edits the selection and removes it with its files", () =>
    withWorld(async (world) => {
      // Whole pieces per file, so that a left-out file shares no piece with a wanted one. The
      // seeder is slowed down so that the selection changes while the download runs: once a
      // transfer has all its wanted pieces the engine drops its connections to seeds and, with
      // the seeder as the only peer, would reconnect only a minute later.
      const files = [
        { path: "episode 1.mkv", size: 3 * MiB },
        { path: "bonus/episode 2.mkv", size: 1 * MiB },
        { path: "notes.txt", size: 64 * KiB },
      ];
      const LEFT_OUT = 1;
      const seeded = makeTorrent(join(world.root, "seed"), "Fullstack Show", files);
      const seederPort = await startSeeder(world.processes, seeded, { uploadLimit: "256K" });
      const { host, downloads, page, problems } = await startApp(world, null);
      const folder = join(downloads, "Fullstack Show");
      const onDisk = (index) => fileDigest(join(folder, ...files[index].path.split("/")));
      const included = async (id) =>
        (await host.invoke("get_torrent_detail", { id })).files.map((file) => file.included);

      // Add: the magnet is pasted, the preview fetches the metadata from the seeder, one file is
      // unticked before the add.
      await page.locator(".app-header .btn-primary").click();
      const add = page.locator(".add-dialog");
      await add.waitFor();
      await page.locator("#add-source").fill(seeded.magnet([seederPort]));
      await page.locator("#add-source").press("Tab");
      await waitFor(
        "the magnet preview's file rows",
        async () => (await add.locator(".file-chooser-row").count()) === files.length,
      );
      await add.locator(`.file-chooser-row[data-file-id="${LEFT_OUT}"] input`).click();
      assert.equal(
        await add.locator(".file-chooser-row.unticked").getAttribute("data-file-id"),
        String(LEFT_OUT),
      );
      await add.locator('button[type="submit"]').click();
      await add.waitFor({ state: "detached" });

      // A magnet add fetches the metadata again before the sizes are known.
      const partial = await waitFor("the added transfer's metadata", async () => {
        const row = await onlyTorrent(host);
        return row.total_bytes > 0 && row;
      });
      const { id } = partial;
      assert.equal(partial.total_bytes, files[0].size + files[2].size);
      assert.deepEqual(await included(id), [true, false, true]);
      assert.equal(existsSync(join(folder, "bonus", "episode 2.mkv")), false);

      // Detail panel: the left-out file is listed apart; Edit Files takes it in.
      await rowOf(page, id).locator(".torrent-name").click();
      const panel = page.locator(".detail-panel");
      await panel.locator('[data-tab="files"]').click();
      await panel.locator(`tr.detail-excluded-row[data-file-id="${LEFT_OUT}"]`).waitFor();
      await panel.locator('[data-action="edit-files"]').click();
      const edit = page.locator(".edit-files-dialog");
      await edit.waitFor();
      await edit.locator(`.file-chooser-row[data-file-id="${LEFT_OUT}"] input`).click();
      assert.equal(await edit.locator(".file-chooser-row.unticked").count(), 0);
      const before = await onlyTorrent(host);
      assert.ok(before.progress < 100, "the download ended before the selection changed");
      assert.equal(existsSync(join(folder, "bonus", "episode 2.mkv")), false);
      await edit.locator('button[type="submit"]').click();
      await edit.waitFor({ state: "detached" });
      assert.deepEqual(await included(id), [true, true, true]);
      await panel.locator("tr.detail-excluded-row").waitFor({ state: "detached" });

      await waitForRowComplete(page, id);
      const whole = await onlyTorrent(host);
      assert.equal(
        whole.total_bytes,
        files.reduce((sum, file) => sum + file.size, 0),
      );
      assert.equal(whole.progress_bytes, whole.total_bytes);
      files.forEach((file, index) => assert.equal(onDisk(index), seeded.digest(index), file.path));

      // Remove with files: the row, the engine's transfer and the folder all go.
      await rowOf(page, id).locator('[data-action="delete"]').click();
      const remove = page.locator(".delete-dialog");
      await remove.waitFor();
      await remove.locator(".delete-option input").check();
      await remove.locator(".btn-danger").click();
      await remove.waitFor({ state: "detached" });
      await rowOf(page, id).waitFor({ state: "detached" });
      await panel.waitFor({ state: "detached" });
      // The row goes as the delete is asked for; the host has it once the command arrives.
      await waitFor(
        "the transfer to leave the host",
        async () => (await host.invoke("get_global_stats")).torrents.length === 0,
      );
      await assert.rejects(host.invoke("get_torrent_detail", { id }), {
        message: `Torrent ID ${id} not found`,
      });
      await waitFor("the download folder to go", () => !existsSync(folder));
      assert.equal(existsSync(downloads), true);
      assert.deepEqual(problems, []);
    }));

  // The window sizes that people use most, in both languages, with a transfer that downloads from
  // a slowed-down seeder (so it has a remaining time) and a paused one whose name is Arabic.
  // Each page is measured once, in one pass; the assertions follow. Then, per language, one page
  // is swept through every window width and the download's detail panel is measured at 800x540.
  it("keeps names, figures, remaining times, filter labels and detail tabs readable at every window size", () =>
    withWorld(async (world) => {
      const LATIN = "Course.Materials.Complete.Edition.".repeat(6).slice(0, 200);
      const downloading = makeTorrent(join(world.root, "seed"), LATIN, [
        { path: "part 1.bin", size: 24 * MiB },
        { path: "part 2.bin", size: 8 * MiB },
      ]);
      const arabic = makeTorrent(join(world.root, "local"), `${ARABIC} - ${ARABIC} - ${ARABIC}`, [
        { path: "محاضرة ١.pdf", size: 64 * KiB },
        { path: "notes.txt", size: KiB },
      ]);
      const seederPort = await startSeeder(world.processes, downloading, { uploadLimit: "256K" });
      const { host, downloads, context } = await startApp(world, null);
      await context.close();
      const add = (source, startPaused) =>
        host.invoke("add_torrent", {
          source,
          outputFolder: downloads,
          selectedFiles: null,
          startPaused,
          sequential: false,
        });
      const downloadingId = await add(downloading.magnet([seederPort]), false);
      const arabicId = await add(arabic.torrentFile, true);
      await waitFor("the download to run with a remaining time", async () => {
        const rows = (await host.invoke("get_global_stats")).torrents;
        const row = rows.find((r) => r.id === downloadingId);
        return row?.state === "downloading" && Boolean(row.eta) && row.progress < 50;
      });

      const faults = [];
      const sizes = [
        [800, 540],
        [1024, 700],
        [1280, 800],
        [1600, 1000],
        [1920, 1080],
      ];
      for (const language of ["en", "es"]) {
        const config = await host.invoke("get_config");
        await host.invoke("update_config", { config: { ...config, language } });
        for (const [width, height] of sizes) {
          const where = `${language} ${width}x${height}`;
          const session = await openHostPage(chromium.browser, host, { width, height });
          world.sessions.push(session);
          const { page } = session;
          await page.waitForSelector(`tr.torrent-row[data-id="${arabicId}"]`);
          await page.evaluate(() => document.fonts.ready);
          // Measured in one pass at a moment when the downloading row shows a remaining time.
          const measure = () =>
            page.evaluate(
              ([downId, rtlId]) => {
                const shown = (el) => getComputedStyle(el).display !== "none";
                const box = (el) => el.getBoundingClientRect();
                const within = (inner, outer) =>
                  inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
                const container = document.querySelector(".table-container");
                const table = container.querySelector(".torrent-table");
                const row = (id) => table.querySelector(`tr.torrent-row[data-id="${id}"]`);
                // Where the first six characters of a name are drawn, and whether that is inside
                // the name's box.
                const nameStart = (id) => {
                  const name = row(id).querySelector(".torrent-name");
                  const range = document.createRange();
                  range.setStart(name.firstChild, 0);
                  range.setEnd(name.firstChild, 6);
                  return {
                    direction: getComputedStyle(name).direction,
                    cut: name.scrollWidth > name.clientWidth,
                    startShown: within(range.getBoundingClientRect(), box(name)),
                  };
                };
                const compact = row(downId)?.querySelector(".meta-eta-compact");
                if (!compact) return null;
                const view = box(container);
                return {
                  table: box(table).width,
                  name: box(table.querySelector("th.col-name")).width,
                  sideways: container.scrollWidth - container.clientWidth,
                  buttonsOutside: [...container.querySelectorAll(".row-actions button")].filter(
                    (button) =>
                      !within(box(button), {
                        left: view.left,
                        right: view.left + container.clientWidth,
                      }),
                  ).length,
                  cutCells: [...table.querySelectorAll("tr.torrent-row td")]
                    .filter((td) => !td.matches(".col-name") && shown(td))
                    .filter((td) => td.scrollWidth > td.clientWidth)
                    .map((td) => td.className),
                  etaColumn: shown(table.querySelector("th.col-eta")),
                  etaCell: row(downId).querySelector("td.col-eta").textContent,
                  compact: {
                    shown: shown(compact),
                    text: compact.textContent,
                    whole:
                      within(box(compact), box(compact.parentElement)) &&
                      compact.scrollWidth <= compact.clientWidth,
                  },
                  latin: nameStart(downId),
                  arabic: nameStart(rtlId),
                  filters: [...document.querySelectorAll(".nav-item")].map((item) => {
                    const label = item.querySelector(".nav-item-label");
                    const count = item.querySelector(".nav-count");
                    return {
                      text: label.textContent,
                      whole:
                        label.scrollWidth <= label.clientWidth &&
                        label.scrollHeight <= label.clientHeight,
                      countShown:
                        count !== null &&
                        box(count).width > 0 &&
                        within(box(count), box(item)) &&
                        box(count).left >= box(label).right,
                    };
                  }),
                };
              },
              [downloadingId, arabicId],
            );
          const m = await waitFor(`${where}: the remaining time`, measure, 100);
          await session.context.close();

          const wanted = Math.max(140, Math.min(380, m.table * 0.28));
          const fault = (what, ok) => ok || faults.push(`${where}: ${what}`);
          fault(`name column ${m.name} px of ${m.table}`, Math.abs(m.name - wanted) <= 1);
          fault(`sideways scroll ${m.sideways} px`, m.sideways === 0);
          fault(`${m.buttonsOutside} row buttons outside the table`, m.buttonsOutside === 0);
          fault(`cut cells ${m.cutCells}`, m.cutCells.length === 0);
          if (m.etaColumn) {
            fault(`ETA column "${m.etaCell}"`, /^\d+[hms]/.test(m.etaCell));
          } else {
            fault(
              `ETA in the meta line "${m.compact.text}", shown ${m.compact.shown}`,
              m.compact.shown && /^ • ETA: \d+[hms]/.test(m.compact.text),
            );
            fault("the ETA in the meta line is cut", m.compact.whole);
          }
          for (const [label, name, direction] of [
            ["Latin", m.latin, "ltr"],
            ["Arabic", m.arabic, "rtl"],
          ]) {
            fault(
              `the ${label} name: ${JSON.stringify(name)}`,
              name.direction === direction && name.cut && name.startShown,
            );
          }
          for (const filter of m.filters) {
            fault(`filter label "${filter.text}" is cut`, filter.whole);
            fault(`the count of "${filter.text}" is not beside it`, filter.countShown);
          }
        }
        // Every width in one page, then each tab of the download's detail panel at the smallest
        // window size.
        const session = await openHostPage(chromium.browser, host, { width: 800, height: 540 });
        world.sessions.push(session);
        const { page } = session;
        await page.waitForSelector(`tr.torrent-row[data-id="${arabicId}"]`);
        await page.evaluate(() => document.fonts.ready);
        faults.push(...(await sweepTable(page, language, { height: 540 })));
        await page.setViewportSize({ width: 800, height: 540 });
        faults.push(...(await detailFaults(page, downloadingId, `${language} 800x540`)));
        await session.context.close();
      }
      assert.deepEqual(faults, [], faults.join("\n"));
    }));

  // A torrent of forty files and one with Arabic and Latin names, made on disk; no peer is needed,
  // every add starts paused.
  function localTorrents(world) {
    const forty = makeTorrent(
      join(world.root, "local"),
      "Forty Files",
      Array.from({ length: 40 }, (_, i) => ({ path: `chapter ${i + 1}.txt`, size: 2 * KiB })),
    );
    const mixed = makeTorrent(join(world.root, "local"), ARABIC, [
      { path: "محاضرة ١.pdf", size: 64 * KiB },
      { path: "notes.txt", size: 3 * KiB },
      { path: "ملاحظات الدرس.txt", size: 5 * KiB },
    ]);
    return { forty, mixed };
  }

  const addPaused = (host, downloads, torrent) =>
    host.invoke("add_torrent", {
      source: torrent.torrentFile,
      outputFolder: downloads,
      selectedFiles: null,
      startPaused: true,
      sequential: false,
    });

  it("adds the source in the field with the files chosen from its own list", () =>
    withWorld(async (world) => {
      const { forty, mixed } = localTorrents(world);
      const missing = join(world.root, "missing.torrent");
      const { host, page, problems } = await startApp(world, null);

      // The first torrent is listed; when the field changes its list goes at once, a failed
      // preview of the new text shows none, and the third source is previewed again.
      await page.locator(".app-header .btn-primary").click();
      const add = page.locator(".add-dialog");
      await add.waitFor();
      const rows = add.locator(".file-chooser-row");
      const leaveField = () => add.locator(".modal-title").click();
      await page.locator("#add-source").fill(forty.torrentFile);
      await leaveField();
      await waitFor("the forty files", async () => (await rows.count()) === 40);
      await page.locator("#add-source").fill(missing);
      assert.equal(await rows.count(), 0, "the first torrent's list stays for another source");
      await leaveField();
      await add.locator('[role="alert"]').waitFor();
      assert.equal(await rows.count(), 0);
      await page.locator("#add-source").fill(mixed.torrentFile);
      await leaveField();
      await waitFor("the second torrent's files", async () => (await rows.count()) === 3);
      assert.deepEqual(
        await add.locator(".file-chooser-name").allTextContents(),
        mixed.files.map((file) => file.path),
      );
      await add.locator('.file-chooser-row[data-file-id="1"] input').click();
      await add.locator(".checkbox-label", { hasText: "Start in paused state" }).click();
      await add.locator('button[type="submit"]').click();
      await add.waitFor({ state: "detached" });

      const [added] = (await host.invoke("get_global_stats")).torrents;
      assert.equal(added.name, ARABIC);
      const detail = await host.invoke("get_torrent_detail", { id: added.id });
      assert.deepEqual(
        detail.files.map((file) => file.included),
        [true, false, true],
      );
      assert.deepEqual(problems, []);
    }));

  it("lays out every name in its own direction", () =>
    withWorld(async (world) => {
      const { mixed } = localTorrents(world);
      const { host, downloads, page } = await startApp(world, null);
      const id = await addPaused(host, downloads, mixed);
      const row = rowOf(page, id);
      await row.waitFor();
      assert.equal(await directionOf(row.locator(".torrent-name")), "rtl");

      await page.locator(".app-header .btn-primary").click();
      const add = page.locator(".add-dialog");
      await page.locator("#add-source").fill(mixed.torrentFile);
      await add.locator(".modal-title").click();
      const chooserNames = add.locator(".file-chooser-name");
      await waitFor("the preview's files", async () => (await chooserNames.count()) === 3);
      assert.deepEqual(await Promise.all([0, 1, 2].map((i) => directionOf(chooserNames.nth(i)))), [
        "rtl",
        "ltr",
        "rtl",
      ]);
      await add.locator(".modal-footer .btn-secondary").click();

      await row.locator(".torrent-name").click();
      const panel = page.locator(".detail-panel");
      await panel.locator('[data-tab="files"]').click();
      const panelName = (fileId) =>
        directionOf(panel.locator(`tr[data-file-id="${fileId}"] .detail-file-name span`));
      await panel.locator('tr[data-file-id="0"]').waitFor();
      assert.deepEqual([await panelName(0), await panelName(1)], ["rtl", "ltr"]);
      await panel.locator('[data-action="edit-files"]').click();
      const edit = page.locator(".edit-files-dialog");
      assert.equal(await directionOf(edit.locator(".dialog-subtitle")), "rtl");
      await edit.locator(".modal-footer .btn-secondary").click();

      await row.locator('[data-action="delete"]').click();
      const remove = page.locator(".delete-dialog");
      assert.equal(await directionOf(remove.locator(".delete-text b")), "rtl");
      assert.equal(await directionOf(remove.locator(".delete-text")), "ltr");
    }));

  it("keeps the keyboard inside each dialog and gives the focus back", () =>
    withWorld(async (world) => {
      const { forty, mixed } = localTorrents(world);
      const { host, downloads, page, problems } = await startApp(world, null);
      const id = await addPaused(host, downloads, forty);
      const row = rowOf(page, id);
      await row.waitFor();
      const isFocused = (locator) =>
        locator.evaluate((element) => element === document.activeElement);
      const mainIsInert = () => page.locator(".app-main").evaluate((main) => main.inert);

      // The add dialog with a file list: Tab goes round its own controls only.
      const addButton = page.locator(".app-header .btn-primary");
      await addButton.click();
      const add = page.locator(".add-dialog");
      await page.locator("#add-source").fill(mixed.torrentFile);
      await add.locator(".modal-title").click();
      await waitFor("the files", async () => (await add.locator(".file-chooser-row").count()) > 0);
      assert.deepEqual(await tabOutsideDialog(page, 20), [], "Tab left the add dialog");
      await add.locator(".modal-footer .btn-secondary").click();
      await add.waitFor({ state: "detached" });
      assert.ok(await isFocused(addButton));

      // Settings: the focus goes in, Tab stays in, the page behind is inert and Escape, which
      // has no meaning here, leaves the dialog open; Cancel gives the focus back.
      const gear = page.locator(".app-header .btn-icon");
      await gear.click();
      const settings = page.locator(".settings-dialog");
      await settings.waitFor();
      assert.equal(await focusOutsideDialog(page), null);
      assert.equal(await mainIsInert(), true);
      assert.deepEqual(await tabOutsideDialog(page, 40), [], "Tab left the settings dialog");
      await page.keyboard.press("Escape");
      assert.equal(await settings.count(), 1);
      await settings.locator(".modal-footer .btn-secondary").click();
      await settings.waitFor({ state: "detached" });
      assert.ok(await isFocused(gear));
      assert.equal(await mainIsInert(), false);

      // The file dialog opened from the detail panel, inside the page's own layout.
      await row.locator(".torrent-name").click();
      const panel = page.locator(".detail-panel");
      await panel.locator('[data-tab="files"]').click();
      const editButton = panel.locator('[data-action="edit-files"]');
      await editButton.click();
      const edit = page.locator(".edit-files-dialog");
      await edit.waitFor();
      assert.equal(await focusOutsideDialog(page), null);
      assert.deepEqual(await tabOutsideDialog(page, 12), [], "Tab left the file dialog");
      await edit.locator(".modal-footer .btn-secondary").click();
      await edit.waitFor({ state: "detached" });
      assert.ok(await isFocused(editButton));

      const deleteButton = row.locator('[data-action="delete"]');
      await deleteButton.click();
      const remove = page.locator(".delete-dialog");
      await remove.waitFor();
      assert.deepEqual(await tabOutsideDialog(page, 6), [], "Tab left the delete dialog");
      await remove.locator(".modal-footer .btn-secondary").click();
      await remove.waitFor({ state: "detached" });
      assert.ok(await isFocused(deleteButton));
      assert.deepEqual(problems, []);
    }));
});
