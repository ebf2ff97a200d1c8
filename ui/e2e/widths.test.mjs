// Every figure and header of the transfer table, and every tab of the detail panel, is shown whole
// at every window width, with rows that carry the longest texts the formatters can produce.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { CONFIG, SCREENSHOT_DIR, launchBrowser, openPage, startServer } from "./support.mjs";
import { detailFaults, sweepTable } from "./fit-support.mjs";
import { DETAIL, WIDEST } from "./widest.mjs";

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

describe("widths", () => {
  it("shows every figure and header of the table whole at every window width", async () => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    const faults = [];
    for (const language of ["en", "es"]) {
      const { page, context, problems } = await open(language, { width: 800, height: 700 });
      const screenshot = async (width) => {
        if (![800, 1280, 1920].includes(width)) return;
        await page.screenshot({ path: join(SCREENSHOT_DIR, `widths-${language}-${width}.png`) });
      };
      faults.push(...(await sweepTable(page, language, { onWidth: screenshot })));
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
      const name = `800x540-${language}`;
      faults.push(
        ...(await detailFaults(page, 1, language, { screenshots: SCREENSHOT_DIR, name })),
      );
      assert.deepEqual(problems, []);
      await context.close();
    }
    assert.deepEqual(faults, [], faults.join("\n"));
  });
});
