// Measures the page's own work for one statistics event carrying 1,000 transfers: script,
// style and layout time as Chromium's performance counters see them. Run: npm run bench
// (after npm run build). Prints the median and the worst of the measured events.
import { CONFIG, launchBrowser, openPage, row, startServer, statsOf } from "./support.mjs";

const TRANSFERS = 1000;
const EVENTS = 60;
const STATES = ["downloading", "seeding", "paused", "initializing", "error"];

function payload(tick) {
  const torrents = [];
  for (let id = 0; id < TRANSFERS; id++) {
    torrents.push(
      row(id, {
        name: `Transfer ${id} with a reasonably long display name.mkv`,
        state: STATES[id % STATES.length],
        progress: (id * 7 + tick) % 101,
        download_speed: ((id + tick) % 50) * 10240,
        upload_speed: ((id * 3 + tick) % 20) * 4096,
        eta: `${(id + tick) % 60}m`,
        file_count: (id % 4) + 1,
        has_video: id % 3 === 0,
      }),
    );
  }
  return JSON.stringify(statsOf(torrents, { total_download_speed: tick * 1024 * 1024 }));
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send("Performance.getMetrics");
  const value = (name) => list.find((m) => m.name === name)?.value ?? 0;
  return {
    script: value("ScriptDuration"),
    layout: value("LayoutDuration"),
    style: value("RecalcStyleDuration"),
  };
}

const server = await startServer();
const chromium = await launchBrowser();
try {
  const { page, context } = await openPage(chromium.browser, server.url, {
    config: CONFIG,
    stats: statsOf([]),
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });

  // The first event builds the 1,000 rows; the measured ones update them in place.
  await page.evaluate((text) => window.__zarnowelEvent("torrent://stats", text), payload(0));
  await page.waitForFunction(
    (n) => document.querySelector('[data-filter="all"] .nav-count')?.textContent === String(n),
    TRANSFERS,
  );

  const samples = [];
  for (let tick = 1; tick <= EVENTS; tick++) {
    await page.evaluate((text) => {
      window.__benchPayload = text;
    }, payload(tick));
    const before = await metrics(cdp);
    await page.evaluate(
      (expected) =>
        new Promise((done) => {
          window.__zarnowelEvent("torrent://stats", window.__benchPayload);
          const check = () => {
            const speed = document.querySelector(".speed-item.down")?.textContent;
            if (speed === expected) {
              void document.body.offsetHeight;
              requestAnimationFrame(() => setTimeout(done, 0));
            } else {
              setTimeout(check, 0);
            }
          };
          check();
        }),
      `${tick} MB/s`,
    );
    const after = await metrics(cdp);
    const ms = {
      script: (after.script - before.script) * 1000,
      layout: (after.layout - before.layout) * 1000,
      style: (after.style - before.style) * 1000,
    };
    samples.push({ ...ms, total: ms.script + ms.layout + ms.style });
  }
  samples.sort((a, b) => a.total - b.total);
  const median = samples[Math.floor(samples.length / 2)];
  const worst = samples[samples.length - 1];
  const fmt = (s) =>
    `total ${s.total.toFixed(1)} ms (script ${s.script.toFixed(1)}, style ${s.style.toFixed(1)}, layout ${s.layout.toFixed(1)})`;
  console.log(`${TRANSFERS} transfers, ${EVENTS} statistics events`);
  console.log(`median: ${fmt(median)}`);
  console.log(`worst:  ${fmt(worst)}`);
  await context.close();
} finally {
  await chromium.close();
  server.close();
}
