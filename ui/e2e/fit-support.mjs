// Measured widths of the transfer table and the detail panel: every header, cell and figure is
// checked by its laid-out size, never by the style sheet. The same measurements run in Chromium
// and in WebKitGTK (webkit-support.mjs).
import { join } from "node:path";

// Measures the table as it is laid out now: every shown header and cell whose text needs more
// width than the cell's content box (the name cell's own text may give way, its remaining time
// may not), every row button that is not wholly inside its cell and the visible part of the
// table, the name column's width, sideways scrolling, and a signature of the layout step that is
// in force. The width a text needs is that of an unconstrained copy of the cell laid out in its
// place, in fractional px, so that a text cut by less than a pixel (an ellipsis for its last
// character) counts too.
function measureTable(page, ellipsisAllowed) {
  return page.evaluate((lenient) => {
    // The side bar and the buttons ease into a new step's size: measure where they end.
    for (const animation of document.getAnimations()) {
      if (animation instanceof CSSTransition) animation.finish();
    }
    const shown = (el) => getComputedStyle(el).display !== "none";
    const container = document.querySelector(".table-container");
    const table = container.querySelector(".torrent-table");
    // Copies of every measured element laid out at once, then read: one layout, not one each.
    const needs = new Map();
    const measureNeeds = (elements) => {
      const copies = elements.map((el) => {
        const copy = el.cloneNode(true);
        Object.assign(copy.style, {
          position: "absolute",
          visibility: "hidden",
          width: "auto",
          minWidth: "0",
          maxWidth: "none",
          padding: "0",
          border: "0",
          overflow: "visible",
        });
        el.after(copy);
        return copy;
      });
      copies.forEach((copy, i) => needs.set(elements[i], copy.getBoundingClientRect().width));
      copies.forEach((copy) => copy.remove());
    };
    const needed = (el) => needs.get(el);
    const contentWidth = (el) => {
      const style = getComputedStyle(el);
      const sides = ["Left", "Right"].reduce(
        (sum, side) =>
          sum + parseFloat(style[`padding${side}`]) + parseFloat(style[`border${side}Width`]),
        0,
      );
      return el.getBoundingClientRect().width - sides;
    };
    const label = (el, detail) => {
      const id = el.closest("tr.torrent-row")?.dataset.id;
      return `${el.tagName.toLowerCase()}.${el.classList[0]}${id ? `#${id}` : ""} "${el.textContent}" ${detail}`;
    };
    const cells = [...table.querySelectorAll("th, tr.torrent-row td")].filter(shown);
    const etas = [...table.querySelectorAll(".meta-eta-compact")].filter(shown);
    measureNeeds([...cells.filter((cell) => !cell.matches("td.col-name")), ...etas]);
    const faults = [];
    for (const cell of cells) {
      if (cell.matches("td.col-name")) continue;
      const need = needed(cell);
      const box = contentWidth(cell);
      if (need <= box + 0.001) continue;
      if (!lenient || getComputedStyle(cell).textOverflow !== "ellipsis") {
        faults.push(label(cell, `needs ${need} px of ${box}`));
        continue;
      }
      // The cell's own text gives way with an ellipsis; a box in it (a badge) may not stick out.
      const style = getComputedStyle(cell);
      const left = cell.getBoundingClientRect().left + parseFloat(style.paddingLeft);
      for (const part of cell.querySelectorAll("*")) {
        if (getComputedStyle(part).display === "inline" || part instanceof SVGElement) continue;
        const edges = part.getBoundingClientRect();
        if (edges.width > 0 && (edges.left < left - 0.001 || edges.right > left + box + 0.001)) {
          faults.push(label(part, `cut at ${left + box}: ${edges.left}..${edges.right}`));
        }
      }
    }
    for (const eta of etas) {
      const line = eta.parentElement.getBoundingClientRect();
      const box = eta.getBoundingClientRect();
      const need = needed(eta);
      if (need > box.width + 0.001 || box.right > line.right + 0.001) {
        faults.push(label(eta, `needs ${need} px, ends at ${box.right} of ${line.right}`));
      }
    }
    const view = container.getBoundingClientRect();
    // Where the visible part of the table ends, in fractional px (less a vertical scroll bar).
    const viewRight = view.right - (container.offsetWidth - container.clientWidth);
    // Whether the table scrolls sideways, tried rather than told by whole-pixel sizes.
    container.scrollLeft = container.scrollWidth;
    const sideways = container.scrollLeft;
    container.scrollLeft = 0;
    for (const button of table.querySelectorAll(".row-actions button")) {
      const box = button.getBoundingClientRect();
      const cell = button.closest("td").getBoundingClientRect();
      const left = Math.max(cell.left, view.left);
      const right = Math.min(cell.right, viewRight);
      if (box.left < left - 0.001 || box.right > right + 0.001) {
        faults.push(label(button, `button at ${box.left}..${box.right} out of ${left}..${right}`));
      }
    }
    const tableWidth = table.getBoundingClientRect().width;
    return {
      container: container.clientWidth,
      window: innerWidth,
      table: tableWidth,
      name: table.querySelector("th.col-name").getBoundingClientRect().width,
      sideways,
      overflow: table.getBoundingClientRect().right - viewRight,
      faults,
      step: [...table.querySelectorAll("thead th")]
        .map((th) => (shown(th) ? th.className : "-"))
        .concat(shown(table.querySelector(".status-badge-text")) ? "text" : "dot")
        .concat(document.querySelector(".sidebar").offsetWidth)
        .join(" "),
    };
  }, ellipsisAllowed);
}

function tableFaults(m, where) {
  const faults = m.faults.map((fault) => `${where}: ${fault}`);
  if (m.sideways > 0) faults.push(`${where}: scrolls ${m.sideways} px sideways`);
  if (m.overflow > 0.001) faults.push(`${where}: the table ends ${m.overflow} px past its view`);
  const wanted = Math.max(140, Math.min(380, m.table * 0.28));
  if (Math.abs(m.name - wanted) > 1) faults.push(`${where}: name column ${m.name} of ${m.table}`);
  return faults;
}

// Measures the open tab of the detail panel: its header row and content scroll nothing
// sideways, no header, cell or figure is cut, every button is inside the panel, the buttons of
// the window's header and the panel's header keep their text on one line, and only names give
// way, each with its full text as a tooltip. A zoomed page (larger text) reports whole-pixel
// sizes rounded from fractional ones: there a box that clips is tried by scrolling it, and one
// that does not may stick out by `slack` px.
function measureDetail(page, slack, ellipsisAllowed) {
  return page.evaluate(
    ([roundingSlack, lenient]) => {
      const panel = document.querySelector(".detail-panel");
      const view = panel.getBoundingClientRect();
      const faults = new Set();
      const describe = (el) =>
        `${el.tagName.toLowerCase()}.${el.className} "${el.textContent.slice(0, 40)}" ${el.scrollWidth}/${el.clientWidth}`;
      const scrolls = (el) => {
        const before = el.scrollLeft;
        el.scrollLeft = el.scrollWidth;
        const moved = el.scrollLeft !== before;
        el.scrollLeft = before;
        return moved;
      };
      for (const el of panel.querySelectorAll("*")) {
        if (el instanceof SVGElement || getComputedStyle(el).display === "none") continue;
        if (el.scrollWidth <= el.clientWidth) continue;
        const style = getComputedStyle(el);
        if (roundingSlack > 0) {
          if (style.overflowX === "visible" && el.scrollWidth <= el.clientWidth + roundingSlack) {
            continue;
          }
          if (style.overflowX !== "visible" && !scrolls(el)) continue;
        }
        if (lenient && style.textOverflow === "ellipsis") continue;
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
      // Each text of the window's header and the panel's header on one line.
      const lines = document.createRange();
      for (const header of document.querySelectorAll(".app-header, .detail-header")) {
        const texts = document.createTreeWalker(header, NodeFilter.SHOW_TEXT);
        for (let text = texts.nextNode(); text !== null; text = texts.nextNode()) {
          lines.selectNodeContents(text);
          const tops = new Set([...lines.getClientRects()].map((line) => Math.round(line.top)));
          if (tops.size > 1) faults.add(`on ${tops.size} lines: "${text.textContent}"`);
        }
      }
      for (const button of document.querySelectorAll(".app-header button")) {
        const box = button.getBoundingClientRect();
        if (box.left < -0.001 || box.right > innerWidth + 0.001) {
          faults.add(`header button out of sight: ${describe(button)}`);
        }
      }
      return [...faults];
    },
    [slack, ellipsisAllowed],
  );
}

// Every window width from 800 to 1920 px in 10 px steps, and every pixel between two widths whose
// layout steps differ; answers the faults found. `onWidth` runs after each measurement. With
// `ellipsisAllowed` (text larger than the columns were made for), a figure may give way with an
// ellipsis, but nothing may be clipped otherwise.
export async function sweepTable(page, where, { height = 700, onWidth, ellipsisAllowed } = {}) {
  const faults = [];
  const at = async (width) => {
    await page.setViewportSize({ width, height });
    const m = await measureTable(page, ellipsisAllowed === true);
    faults.push(...tableFaults(m, `${where} ${width} px (page ${m.window}, table ${m.container})`));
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
// view is saved there as detail-<name>-<tab>.png. `slack`: see measureDetail; with
// `ellipsisAllowed` (text larger than the panel was made for), any text may give way with an
// ellipsis, but nothing may be clipped otherwise and every button stays in the panel.
export async function detailFaults(
  page,
  rowId,
  where,
  { screenshots, name, slack = 0, ellipsisAllowed = false } = {},
) {
  await page.click(`tr.torrent-row[data-id="${rowId}"] .torrent-name`);
  await page.waitForSelector(".detail-tab");
  const faults = [];
  const views = [["general"], ["files"], ["pieces"], ["pieces", "split"], ["peers"], ["trackers"]];
  for (const [tab, split] of views) {
    await page.click(`.detail-tab[data-tab="${tab}"]`);
    await page.waitForSelector(".detail-content > *");
    const view = `${tab}${split ? "-split" : ""}`;
    if (split) {
      const box = ".pieces-summary-tools input[type=checkbox]";
      if (!(await page.evaluate((selector) => document.querySelector(selector) !== null, box))) {
        continue;
      }
      await page.click(box);
    }
    const found = await measureDetail(page, slack, ellipsisAllowed);
    faults.push(...found.map((fault) => `${where} ${view}: ${fault}`));
    if (screenshots) {
      await page.screenshot({ path: join(screenshots, `detail-${name}-${view}.png`) });
    }
  }
  return faults;
}
