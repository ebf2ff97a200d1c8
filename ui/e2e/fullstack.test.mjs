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

const KiB = 1024;
const MiB = 1024 * KiB;
const DOWNLOAD_MS = 45000;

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
    { timeout: DOWNLOAD_MS, polling: 250 },
  );
}

describe("full stack", () => {
  it(
    "downloads a torrent file picked in the add dialog from a seeder to 100 %",
    {
      timeout: 90000,
    },
    () =>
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
      }),
  );

  it(
    "adds a magnet with a file left out, edits the selection and removes it with its files",
    {
      timeout: 120000,
    },
    () =>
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
          DOWNLOAD_MS,
        );
        await add.locator(`.file-chooser-row[data-file-id="${LEFT_OUT}"] input`).click();
        assert.equal(
          await add.locator(".file-chooser-row.unticked").getAttribute("data-file-id"),
          String(LEFT_OUT),
        );
        await add.locator('button[type="submit"]').click();
        await add.waitFor({ state: "detached" });

        // A magnet add fetches the metadata again before the sizes are known.
        const partial = await waitFor(
          "the added transfer's metadata",
          async () => {
            const row = await onlyTorrent(host);
            return row.total_bytes > 0 && row;
          },
          DOWNLOAD_MS,
        );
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
        files.forEach((file, index) =>
          assert.equal(onDisk(index), seeded.digest(index), file.path),
        );

        // Remove with files: the row, the engine's transfer and the folder all go.
        await rowOf(page, id).locator('[data-action="delete"]').click();
        const remove = page.locator(".delete-dialog");
        await remove.waitFor();
        await remove.locator(".delete-option input").check();
        await remove.locator(".btn-danger").click();
        await remove.waitFor({ state: "detached" });
        await rowOf(page, id).waitFor({ state: "detached" });
        await panel.waitFor({ state: "detached" });
        assert.deepEqual((await host.invoke("get_global_stats")).torrents, []);
        await assert.rejects(host.invoke("get_torrent_detail", { id }), {
          message: `Torrent ID ${id} not found`,
        });
        await waitFor("the download folder to go", () => !existsSync(folder), 10000);
        assert.equal(existsSync(downloads), true);
        assert.deepEqual(problems, []);
      }),
  );
});
