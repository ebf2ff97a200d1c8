// Measured widths of the transfer table and the detail panel: every header, cell and figure is
// checked by its laid-out size (scrollWidth against clientWidth), never by the style sheet.
import { join } from "node:path";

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

// Measures the open tab of the detail panel: its header row and content scroll nothing
// sideways, no header, cell or figure is cut, every button is inside the panel, and only names
// give way, each with its full text as a tooltip.
function measureDetail(page) {
  return page.evaluate(() => {
    const panel = document.querySelector(".detail-panel");
    const view = panel.getBoundingClientRect();
    const faults = new Set();
    const describe = (el) =>
      `${el.tagName.toLowerCase()}.${el.className} "${el.textContent.slice(0, 40)}" ${el.scrollWidth}/${el.clientWidth}`;
    for (const el of panel.querySelectorAll("*")) {
      if (el instanceof SVGElement || getComputedStyle(el).display === "none") continue;
      if (el.scrollWidth <= el.clientWidth) continue;
      const style = getComputedStyle(el);
      const givesWay =
        style.textOverflow === "ellipsis" &&
        el.children.length === 0 &&
        el.title === el.textContent &&
        !el.closest("th, .status-badge, button");
      if (!givesWay) faults.add(`cut or scrolls sideways: ${describe(el)}`);
    }
    for (const button of panel.querySelectorAll("button")) {
      const box = button.getBoundingClientRect();
      if (box.width === 0) continue;
      if (box.left < view.left - 0.5 || box.right > view.right + 0.5) {
        faults.add(`button outside the panel: ${describe(button)}`);
      }
    }
    return [...faults];
  });
}

// Every window width from 800 to 1920 px in 10 px steps, and every pixel between two widths whose
// layout steps differ; answers the faults found. `onWidth` runs after each measurement.
export async function sweepTable(page, where, { height = 700, onWidth } = {}) {
  const faults = [];
  const at = async (width) => {
    await page.setViewportSize({ width, height });
    const m = await measureTable(page);
    faults.push(...tableFaults(m, `${where} ${width} px (table ${m.container})`));
    if (onWidth) await onWidth(width);
    return m;
  };
  let previous = await at(800);
  for (let width = 810; width <= 1920; width += 10) {
    const current = await at(width);
    if (current.step !== previous.step) {
      for (let between = width - 9; between < width; between += 1) await at(between);
    }
    previous = current;
  }
  return faults;
}

// Opens the detail panel of a row and measures each of its tabs (the pieces tab also split by
// files where it offers that); answers the faults found. With `screenshots`, a folder, each
// view is saved there as detail-<name>-<tab>.png.
export async function detailFaults(page, rowId, where, { screenshots, name } = {}) {
  await page.click(`tr.torrent-row[data-id="${rowId}"] .torrent-name`);
  await page.waitForSelector(".detail-tab");
  const faults = [];
  const views = [["general"], ["files"], ["pieces"], ["pieces", "split"], ["peers"], ["trackers"]];
  for (const [tab, split] of views) {
    await page.click(`.detail-tab[data-tab="${tab}"]`);
    await page.waitForSelector(".detail-content > *");
    const view = `${tab}${split ? "-split" : ""}`;
    if (split) {
      const box = page.locator(".pieces-summary-tools input[type=checkbox]");
      if ((await box.count()) === 0) continue;
      await box.check();
    }
    faults.push(...(await measureDetail(page)).map((fault) => `${where} ${view}: ${fault}`));
    if (screenshots) {
      await page.screenshot({ path: join(screenshots, `detail-${name}-${view}.png`) });
    }
  }
  return faults;
}
