// The width sweeps of widths.test.mjs in WebKitGTK, the program's renderer, under the conditions
// its users set: GTK's slight hinting (GNOME's default) and medium hinting (whole-pixel glyph
// advances), larger text (GNOME's text scaling factor, which sets GTK's Xft DPI and makes
// WebKitGTK zoom the page: a window of 1280 px is then 1024 CSS px wide) and a minimum font size.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { CONFIG, SCREENSHOT_DIR } from "./support.mjs";
import { detailFaults, sweepTable } from "./fit-support.mjs";
import { DETAIL, WIDEST } from "./widest.mjs";
import { openWebKit, startDisplay } from "./webkit-support.mjs";

let display;

before(async () => {
  display = await startDisplay();
});

after(() => display?.stop());

// Name, renderer conditions (see webkit-view.py), and whether figures may give way with an
// ellipsis (text larger than the columns are made for).
const CONDITIONS = [
  ["slight hinting", { hintstyle: "hintslight" }, false],
  ["medium hinting", { hintstyle: "hintmedium" }, false],
  ["Large Text", { hintstyle: "hintslight", dpi_scale: 1.25 }, false],
  ["Large Text, medium hinting", { hintstyle: "hintmedium", dpi_scale: 1.25 }, false],
  ["text scaled 1.5", { hintstyle: "hintslight", dpi_scale: 1.5 }, false],
  ["text scaled 1.5, medium hinting", { hintstyle: "hintmedium", dpi_scale: 1.5 }, false],
  ["minimum font size 14", { hintstyle: "hintslight", minimum_font_size: 14 }, true],
];

// ZARNOWEL_WEBKIT_SHARD=i/n runs every n-th condition from the i-th on (ctest runs the n shares
// side by side, each on a display of its own); without it, every condition.
function shareOfConditions() {
  const share = process.env.ZARNOWEL_WEBKIT_SHARD ?? "1/1";
  const match = /^(\d+)\/(\d+)$/.exec(share);
  const [index, count] = match ? [Number(match[1]), Number(match[2])] : [0, 0];
  if (index < 1 || index > count) throw new Error(`ZARNOWEL_WEBKIT_SHARD: not i/n: ${share}`);
  return CONDITIONS.filter((_, position) => position % count === index - 1);
}

async function open(conditions, language, viewport) {
  const view = await openWebKit(display.display, conditions);
  await view.page.setViewportSize(viewport);
  await view.load({ config: { ...CONFIG, language }, stats: WIDEST });
  await view.page.waitForSelector("tr.torrent-row");
  await view.page.evaluate(() => document.fonts.ready.then(() => true));
  return view;
}

const fileName = (text) => text.toLowerCase().replace(/[^a-z0-9.]+/g, "-");

describe("widths in WebKitGTK", () => {
  for (const [name, conditions, ellipsisAllowed] of shareOfConditions()) {
    it(`shows the table whole at every window width with ${name}`, async () => {
      mkdirSync(SCREENSHOT_DIR, { recursive: true });
      const faults = [];
      for (const language of ["en", "es"]) {
        const view = await open(conditions, language, { width: 800, height: 700 });
        const screenshot = async (width) => {
          if (![800, 1280, 1920].includes(width)) return;
          const file = `webkit-${fileName(name)}-${language}-${width}.png`;
          await view.page.screenshot({ path: join(SCREENSHOT_DIR, file) });
        };
        const where = `${name}, ${language}`;
        faults.push(
          ...(await sweepTable(view.page, where, { onWidth: screenshot, ellipsisAllowed })),
        );
        await view.close();
      }
      assert.deepEqual(faults, [], faults.join("\n"));
    });

    it(`fits every tab of the detail panel into the smallest window with ${name}`, async () => {
      mkdirSync(SCREENSHOT_DIR, { recursive: true });
      const faults = [];
      for (const language of ["en", "es"]) {
        const view = await open(conditions, language, { width: 800, height: 540 });
        await view.page.evaluate((detail) => {
          window.__fakeHost.answers.get_torrent_detail = detail;
        }, DETAIL);
        const shots = `webkit-${fileName(name)}-800x540-${language}`;
        faults.push(
          ...(await detailFaults(view.page, 1, `${name}, ${language}`, {
            screenshots: SCREENSHOT_DIR,
            name: shots,
            slack: conditions.dpi_scale ? 1 : 0,
            ellipsisAllowed,
          })),
        );
        await view.close();
      }
      assert.deepEqual(faults, [], faults.join("\n"));
    });
  }
});
