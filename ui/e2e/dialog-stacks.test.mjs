// Dialogs over other dialogs (a file dropped while one is open), where the focus goes when a
// dialog closes, the dialogs in the smallest window, and screenshots of them all.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { SCREENSHOT_DIR, launchBrowser, settle, startServer } from "./support.mjs";
import { CONFIG, clickBackdrop, host, openDetail, openDialogPage, until } from "./dialog-host.mjs";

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

const text = (page, selector) => page.locator(selector).textContent();

describe("a dialog over another", () => {
  const DROPPED = "/home/me/Downloads/tears_of_steel.torrent";

  // Delivers a dropped file the way the window shell reports it: the drag enters with the paths,
  // moves, and drops.
  async function dropFile(page, path = DROPPED) {
    const position = { x: 400, y: 300 };
    const fire = (name, payload) =>
      page.evaluate(([n, p]) => window.__zarnowelEvent(n, JSON.stringify(p)), [name, payload]);
    await fire("drag-enter", { paths: [path], position });
    await fire("drag-over", { position });
    await fire("drag-drop", { paths: [path], position });
  }

  // The dialogs as the user meets them: every one in the page, the one drawn on top at the
  // window's centre (the hit test with nothing inert, i.e. what is painted there), the ones that
  // take the pointer and the keyboard, and the one that holds the focus.
  const dialogState = (page) =>
    page.evaluate(() => {
      const kind = (element) => {
        const dialog = element?.closest(".modal-overlay")?.querySelector(".modal-dialog");
        return dialog ? ([...dialog.classList].find((c) => c !== "modal-dialog") ?? "?") : null;
      };
      const inert = [...document.querySelectorAll("[inert]")];
      inert.forEach((element) => element.removeAttribute("inert"));
      const drawn = document.elementFromPoint(window.innerWidth / 2, window.innerHeight / 2);
      inert.forEach((element) => element.setAttribute("inert", ""));
      const overlays = [...document.querySelectorAll(".modal-overlay")];
      return {
        open: overlays.map(kind).sort(),
        drawn: kind(drawn),
        live: overlays.filter((overlay) => !overlay.closest("[inert]")).map(kind),
        focus: kind(document.activeElement),
      };
    });

  const only = (dialog) => ({ open: [dialog], drawn: dialog, live: [dialog], focus: dialog });
  const addOver = (dialog) => ({
    open: [dialog, "add-dialog"].sort(),
    drawn: "add-dialog",
    live: ["add-dialog"],
    focus: "add-dialog",
  });

  // Clicks with the mouse, at its place in the window, the Cancel button that is drawn on top
  // there, and answers the dialog that it belongs to.
  async function clickVisibleCancel(page) {
    const target = await page.evaluate(() => {
      const inert = [...document.querySelectorAll("[inert]")];
      inert.forEach((element) => element.removeAttribute("inert"));
      let found = null;
      for (const button of document.querySelectorAll(".modal-footer button")) {
        if (button.textContent.trim() !== "Cancel") continue;
        const box = button.getBoundingClientRect();
        const x = box.left + box.width / 2;
        const y = box.top + box.height / 2;
        if (!button.contains(document.elementFromPoint(x, y))) continue;
        const dialog = button.closest(".modal-dialog");
        found = { x, y, dialog: [...dialog.classList].find((c) => c !== "modal-dialog") };
      }
      inert.forEach((element) => element.setAttribute("inert", ""));
      return found;
    });
    assert.ok(target, "no Cancel button is in view");
    await page.mouse.click(target.x, target.y);
    return target.dialog;
  }

  // Every host command that acts (the reading ones left out), for "nothing happened" checks.
  const actions = (page) =>
    page.evaluate(() =>
      window.__fakeHost.calls
        .filter((call) => call.kind === "invoke")
        .map((call) => call.cmd)
        .filter((cmd) => !/^get_|^preview_torrent$/.test(cmd)),
    );

  const openRowMenu = async (page, id = 1) => {
    await page.click(`tr[data-id="${id}"] .torrent-name`, { button: "right" });
    await page.waitForSelector(".custom-context-menu");
  };
  const openEmptyMenu = async (page) => {
    const box = await page.locator(".table-container").boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height - 20, { button: "right" });
    await page.waitForSelector(".custom-context-menu");
  };
  const chooseMenuItem = (page, label) =>
    page.click(`.custom-context-menu .context-menu-item:has-text("${label}")`);
  const openSettings = async (page) => {
    await page.click(".header-actions .btn-icon");
    await page.waitForSelector(".settings-dialog");
  };
  const openEditor = async (page) => {
    await openDetail(page, 1);
    await page.click('.detail-tab[data-tab="files"]');
    await page.click('[data-action="edit-files"]');
    await page.waitForSelector(".edit-files-dialog");
  };

  // Each kind of dialog, how it is opened, its button that acts, and the command that button
  // sends. The add dialog takes a dropped file itself instead of opening a second one.
  const kinds = [
    {
      name: "the delete dialog opened from a row's button",
      dialog: "delete-dialog",
      open: (page) => page.click('tr[data-id="1"] [data-action="delete"]'),
      act: ".delete-dialog .btn-danger",
      sends: ["delete_torrent", { id: 1, deleteFiles: false }],
    },
    {
      name: "the delete dialog opened from a row's menu",
      dialog: "delete-dialog",
      open: async (page) => {
        await openRowMenu(page, 2);
        await chooseMenuItem(page, "Delete");
      },
      act: ".delete-dialog .btn-danger",
      sends: ["delete_torrent", { id: 2, deleteFiles: false }],
    },
    {
      name: "the settings dialog",
      dialog: "settings-dialog",
      open: openSettings,
      act: ".settings-dialog button[type=submit]",
      sends: ["update_config", { config: CONFIG }],
    },
    {
      name: "the support form",
      dialog: "settings-dialog",
      open: async (page) => {
        await openSettings(page);
        await page.click('.settings-nav-btn[data-tab="help"]');
        await page.fill("#help-message", "It stalls at 99 %.");
      },
      act: ".help-send-btn",
      sends: [
        "send_support_ticket",
        {
          message: "It stalls at 99 %.",
          userEmail: null,
          includeLogs: true,
          logs: "=== Zarnowel diagnostic report ===",
          imagePaths: [],
        },
      ],
    },
    {
      name: "the play dialog",
      dialog: "play-dialog",
      open: async (page) => {
        await page.click('tr[data-id="1"] [data-action="play"]');
        await page.waitForSelector(".video-card");
      },
      act: ".video-card button",
      sends: ["play_video", { id: 1, fileId: 0 }],
    },
    {
      name: "the file-selection dialog",
      dialog: "edit-files-dialog",
      open: openEditor,
      act: ".edit-files-dialog button[type=submit]",
      sends: ["update_torrent_files", { id: 1, selectedFiles: [0, 2, 3] }],
    },
    {
      name: "the add dialog",
      dialog: null,
      open: (page) => page.click(".header-actions .btn-primary"),
    },
  ];

  for (const kind of kinds) {
    it(`a file dropped over ${kind.name} is shown on top and the keyboard works only there`, async () => {
      const { page, context, problems } = await open();
      await kind.open(page);
      if (kind.act) await page.focus(kind.act);
      await dropFile(page);
      await page.waitForSelector(".add-dialog .file-chooser-row");
      assert.equal(await page.inputValue("#add-source"), DROPPED);
      const stacked = kind.dialog ? addOver(kind.dialog) : only("add-dialog");
      assert.deepEqual(await dialogState(page), stacked);

      // Escape has no meaning in a dialog; Tab goes round the top dialog's controls only.
      await page.keyboard.press("Escape");
      assert.deepEqual(await dialogState(page), stacked);
      for (let i = 0; i < 16; i += 1) {
        await page.keyboard.press("Tab");
        const { focus } = await dialogState(page);
        const onBody = await page.evaluate(() => document.activeElement === document.body);
        assert.ok(focus === "add-dialog" || onBody, `Tab reached ${focus}`);
      }
      assert.deepEqual(await actions(page), []);

      // Enter in the source field adds the dropped file, and only that.
      await page.focus("#add-source");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".add-dialog", { state: "detached" });
      assert.deepEqual(await actions(page), ["add_torrent"]);
      assert.equal((await host.calls(page, "add_torrent"))[0].source, DROPPED);
      if (kind.dialog === null) {
        assert.deepEqual((await dialogState(page)).open, []);
      } else {
        // The dialog under it is live again, with the focus where the user left it.
        assert.deepEqual(await dialogState(page), only(kind.dialog));
        assert.ok(await page.locator(kind.act).evaluate((b) => b === document.activeElement));
        await page.keyboard.press("Enter");
        const [command, args] = kind.sends;
        await until(async () => (await host.calls(page, command)).length > 0);
        assert.deepEqual(await host.calls(page, command), [args]);
        assert.deepEqual(await actions(page), ["add_torrent", command]);
      }
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  it("a click on the Cancel button in view closes the dialog it belongs to", async () => {
    for (const kind of kinds.filter((k) => k.dialog !== null)) {
      const { page, context } = await open();
      await kind.open(page);
      await dropFile(page);
      await page.waitForSelector(".add-dialog .file-chooser-row");
      assert.equal(await clickVisibleCancel(page), "add-dialog", kind.name);
      await page.waitForSelector(".add-dialog", { state: "detached" });
      assert.deepEqual(await dialogState(page), only(kind.dialog), kind.name);
      assert.equal(await clickVisibleCancel(page), kind.dialog, kind.name);
      await until(async () => (await dialogState(page)).open.length === 0);
      assert.deepEqual(await actions(page), [], kind.name);
      await context.close();
    }
  });

  it("a right-click menu goes away when a dropped file opens the add dialog", async () => {
    for (const [name, openMenu] of [
      ["row menu", openRowMenu],
      ["empty-area menu", openEmptyMenu],
    ]) {
      const { page, context } = await open();
      await openMenu(page);
      await dropFile(page);
      await page.waitForSelector(".add-dialog .file-chooser-row");
      assert.equal(await page.locator(".custom-context-menu").count(), 0, name);
      assert.deepEqual(await dialogState(page), only("add-dialog"), name);
      await context.close();
    }
  });

  it("a dialog that closes by itself under the add dialog leaves the keyboard on top", async () => {
    const { page, context } = await open();
    await openSettings(page);
    await host.hold(page, "update_config");
    await page.click(".settings-dialog button[type=submit]");
    await dropFile(page);
    await page.waitForSelector(".add-dialog .file-chooser-row");
    await host.release(page, "update_config");
    await page.waitForSelector(".settings-dialog", { state: "detached" });
    assert.deepEqual(await dialogState(page), only("add-dialog"));
    assert.equal(await clickVisibleCancel(page), "add-dialog");
    await page.waitForSelector(".add-dialog", { state: "detached" });
    // Back where the settings dialog was opened from.
    assert.ok(
      await page.locator(".header-actions .btn-icon").evaluate((b) => b === document.activeElement),
    );
    await context.close();
  });

  it("a file dropped while a settings picker is open stacks the add dialog over Settings", async () => {
    const { page, context } = await open();
    await openSettings(page);
    await page.click('.settings-nav-btn[data-tab="downloads"]');
    await host.hold(page, "open-dialog");
    await host.set(page, { picker: "/mnt/media/torrents" });
    await page.click('[data-action="browse-folder"]');
    await dropFile(page);
    await page.waitForSelector(".add-dialog .file-chooser-row");
    await host.release(page, "open-dialog");
    await page.waitForFunction(
      () => document.querySelector("#settings-download-dir").value === "/mnt/media/torrents",
    );
    assert.deepEqual(await dialogState(page), addOver("settings-dialog"));
    assert.equal(await clickVisibleCancel(page), "add-dialog");
    await page.waitForSelector(".add-dialog", { state: "detached" });
    assert.deepEqual(await dialogState(page), only("settings-dialog"));
    assert.ok(
      await page
        .locator('[data-action="browse-folder"]')
        .evaluate((b) => b === document.activeElement),
    );
    await context.close();
  });
});

describe("focus after a dialog closes", () => {
  // Where the focus is, in the user's terms.
  const focusedPlace = (page) =>
    page.evaluate(() => {
      const active = document.activeElement;
      if (active === null || active === document.body) return "body";
      const row = active.closest("tr.torrent-row");
      if (row) return active === row ? `row ${row.dataset.id}` : `row ${row.dataset.id} button`;
      if (active.classList.contains("table-container")) return "table";
      if (active.closest(".app-header")) return "header button";
      if (active.dataset.action === "edit-files") return "edit button";
      if (active.closest(".modal-overlay")) return "in the dialog";
      return active.outerHTML.slice(0, 80);
    });

  const rowMenu = (label) => async (page) => {
    await page.click('tr[data-id="1"] .torrent-name', { button: "right" });
    await page.click(`.custom-context-menu .context-menu-item:has-text("${label}")`);
  };
  // The row goes away (removed elsewhere) while its menu is open, before the item is chosen.
  const rowMenuThenGone = (label) => async (page) => {
    await page.click('tr[data-id="1"] .torrent-name', { button: "right" });
    await page.evaluate(() => {
      const stats = window.__fakeHost.stats;
      const torrents = stats.torrents.filter((torrent) => torrent.id !== 1);
      window.__zarnowelEvent("torrent://stats", JSON.stringify({ ...stats, torrents }));
    });
    await page.waitForSelector('tr[data-id="1"]', { state: "detached" });
    await page.click(`.custom-context-menu .context-menu-item:has-text("${label}")`);
  };
  const emptyMenu = (label) => async (page) => {
    const box = await page.locator(".table-container").boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height - 20, { button: "right" });
    await page.click(`.custom-context-menu .context-menu-item:has-text("${label}")`);
  };
  const click = (selector) => (page) => page.click(selector);
  const byKeyboard = (selector) => async (page) => {
    await page.focus(selector);
    await page.keyboard.press("Enter");
  };
  const fromPanel = async (page) => {
    await openDetail(page, 1);
    await page.click('.detail-tab[data-tab="files"]');
    await page.click('[data-action="edit-files"]');
  };

  const cancel = (dialog) => (page) =>
    page.click(`.${dialog} .modal-footer button:has-text("Cancel")`);
  const cancelByKeyboard = (dialog) => async (page) => {
    await page.focus(`.${dialog} .modal-footer button:has-text("Cancel")`);
    await page.keyboard.press("Enter");
  };
  const closeButton = (dialog) => (page) => page.click(`.${dialog} .dialog-close`);
  const backdrop = () => clickBackdrop;
  const escape = () => (page) => page.keyboard.press("Escape");
  const confirm = (dialog) => async (page) => {
    if (dialog === "add-dialog") {
      await page.fill("#add-source", "/home/me/tears.torrent");
      await page.click(".add-dialog .modal-title");
      await page.waitForSelector(".add-dialog .file-chooser-row");
    }
    await page.click(`.${dialog} .modal-footer .btn-primary`);
  };

  const rowButton = 'tr[data-id="1"] [data-action="delete"]';
  const playButton = 'tr[data-id="1"] [data-action="play"]';
  const addButton = ".header-actions .btn-primary";
  const gear = ".header-actions .btn-icon";

  // Dialog, how it was opened, how it is closed, where the focus is afterwards.
  const cases = [
    ["delete-dialog", "row button", click(rowButton), "Cancel", cancel, "row 1 button"],
    ["delete-dialog", "row button", click(rowButton), "Remove", confirm, "table"],
    [
      "delete-dialog",
      "row button",
      byKeyboard(rowButton),
      "Cancel by keyboard",
      cancelByKeyboard,
      "row 1 button",
    ],
    ["delete-dialog", "row menu", rowMenu("Delete"), "Cancel", cancel, "row 1"],
    ["delete-dialog", "row menu", rowMenu("Delete"), "the backdrop", backdrop, "row 1"],
    ["delete-dialog", "row menu", rowMenu("Delete"), "Remove", confirm, "table"],
    ["delete-dialog", "row menu", rowMenu("Delete"), "Escape", escape, "in the dialog"],
    ["delete-dialog", "menu of a row gone", rowMenuThenGone("Delete"), "Cancel", cancel, "table"],
    [
      "play-dialog",
      "menu of a row gone",
      rowMenuThenGone("Play Video"),
      "the close button",
      closeButton,
      "table",
    ],
    [
      "play-dialog",
      "row button",
      click(playButton),
      "the close button",
      closeButton,
      "row 1 button",
    ],
    ["play-dialog", "row menu", rowMenu("Play Video"), "Cancel", cancel, "row 1"],
    ["play-dialog", "row menu", rowMenu("Play Video"), "the close button", closeButton, "row 1"],
    ["add-dialog", "empty-area menu", emptyMenu("Add Torrent"), "Cancel", cancel, "table"],
    ["add-dialog", "empty-area menu", emptyMenu("Add Torrent"), "Add", confirm, "table"],
    ["add-dialog", "header", click(addButton), "the close button", closeButton, "header button"],
    ["add-dialog", "header", click(addButton), "Escape", escape, "in the dialog"],
    ["settings-dialog", "empty-area menu", emptyMenu("Settings"), "Cancel", cancel, "table"],
    ["settings-dialog", "empty-area menu", emptyMenu("Settings"), "Save", confirm, "table"],
    [
      "settings-dialog",
      "empty-area menu",
      emptyMenu("Settings"),
      "the close button",
      closeButton,
      "table",
    ],
    [
      "settings-dialog",
      "header",
      byKeyboard(gear),
      "Cancel by keyboard",
      cancelByKeyboard,
      "header button",
    ],
    ["settings-dialog", "header", click(gear), "the backdrop", backdrop, "header button"],
    ["edit-files-dialog", "detail panel", fromPanel, "Cancel", cancel, "edit button"],
    ["edit-files-dialog", "detail panel", fromPanel, "Save", confirm, "edit button"],
    [
      "edit-files-dialog",
      "detail panel",
      fromPanel,
      "the close button",
      closeButton,
      "edit button",
    ],
  ];

  it("goes back to where the dialog was opened from, or to the table when that is gone", async () => {
    const { page, context, problems } = await open();
    const found = [];
    for (const [dialog, from, openIt, how, closeIt, expected] of cases) {
      await openIt(page);
      await page.waitForSelector(`.${dialog}`);
      await settle(page);
      await closeIt(dialog)(page);
      const stays = expected === "in the dialog";
      // The focus moves in the same update that takes the dialog away.
      if (!stays) await page.waitForSelector(`.${dialog}`, { state: "detached" });
      const place = await focusedPlace(page);
      if (place !== expected) found.push(`${dialog} from the ${from}, ${how}: ${place}`);
      if (stays) await cancel(dialog)(page);
      if (await page.locator(".detail-panel").count()) await page.click(".detail-close");
      // Every case starts from the same list: a removed row comes back.
      await page.evaluate(() =>
        window.__zarnowelEvent("torrent://stats", JSON.stringify(window.__fakeHost.stats)),
      );
      await page.waitForSelector('tr[data-id="1"]');
    }
    assert.deepEqual(found, []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("small windows", () => {
  const SMALL = { width: 800, height: 540 };
  const openSmall = (initial) => openDialogPage(chromium.browser, server.url, initial, SMALL);

  // Where the title, the close button and the main button of the open dialog lie.
  const dialogParts = (page, main) =>
    page.evaluate((mainSelector) => {
      const dialog = document.querySelector(".modal-dialog");
      dialog.getAnimations({ subtree: true }).forEach((animation) => animation.finish());
      const inView = (selector) => {
        const element = dialog.querySelector(selector);
        if (!element) return `${selector} missing`;
        const box = element.getBoundingClientRect();
        const inside =
          box.top >= 0 &&
          box.left >= 0 &&
          box.bottom <= window.innerHeight &&
          box.right <= window.innerWidth;
        return inside
          ? "in view"
          : `${selector} at ${Math.round(box.top)}..${Math.round(box.bottom)}`;
      };
      return [inView(".modal-title"), inView(".dialog-close"), inView(mainSelector)];
    }, main);
  const allInView = ["in view", "in view", "in view"];

  // Opens the settings dialog, visits every tab (the release notes open), runs `onTab` on each
  // and answers the set of heights the dialog had.
  async function settingsHeights(page, onTab) {
    await page.click(".header-actions .btn-icon");
    await page.waitForSelector(".settings-dialog");
    const heights = new Set();
    for (const tab of ["general", "downloads", "trackers", "help", "about"]) {
      await page.click(`.settings-nav-btn[data-tab="${tab}"]`);
      if (tab === "about") await page.click(".changelog-toggle-btn");
      await onTab(tab);
      heights.add(await page.$eval(".settings-dialog", (dialog) => dialog.offsetHeight));
    }
    return heights;
  }

  it("every dialog keeps its title, close button and main button in the window", async () => {
    const { page, context, problems } = await openSmall();

    await page.click(".header-actions .btn-primary");
    await page.fill("#add-source", "/home/me/tears.torrent");
    await page.click(".add-dialog .modal-title");
    await page.waitForSelector(".add-dialog .file-chooser-row");
    assert.deepEqual(await dialogParts(page, "button[type=submit]"), allInView, "add");
    await page.click(".add-dialog .dialog-close");

    await openDetail(page, 1);
    await page.click('.detail-tab[data-tab="files"]');
    await page.click('[data-action="edit-files"]');
    await page.waitForSelector(".edit-files-dialog .file-chooser-row");
    assert.deepEqual(await dialogParts(page, "button[type=submit]"), allInView, "edit files");
    await page.click(".edit-files-dialog .dialog-close");
    await page.click(".detail-close");

    await page.click('tr[data-id="1"] [data-action="play"]');
    await page.waitForSelector(".video-card");
    assert.deepEqual(await dialogParts(page, ".video-play-btn"), allInView, "play");
    await page.click(".play-dialog .dialog-close");

    await page.click('tr[data-id="1"] [data-action="delete"]');
    const [title, , remove] = await dialogParts(page, ".btn-danger");
    assert.deepEqual([title, remove], ["in view", "in view"], "delete");
    await page.click(".delete-dialog .modal-footer .btn-secondary");

    const heights = await settingsHeights(page, async (tab) =>
      assert.deepEqual(await dialogParts(page, "button[type=submit]"), allInView, tab),
    );
    assert.equal(heights.size, 1, `settings heights ${[...heights]}`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("the settings dialog keeps one height for every tab in a large window too", async () => {
    const { page, context } = await open();
    const heights = await settingsHeights(page, async () => {});
    assert.equal(heights.size, 1, `settings heights ${[...heights]}`);
    await context.close();
  });

  // Visible buttons that show no text of their own, and which of them lack a tooltip.
  const bareButtons = (page) =>
    page.$$eval("button", (buttons) =>
      buttons
        .filter((button) => button.offsetParent !== null && button.innerText.trim() === "")
        .filter((button) => button.title.trim() === "")
        .map((button) => button.outerHTML.slice(0, 80)),
    );

  it("dialog buttons keep their labels, and every button showing an icon alone has a tooltip", async () => {
    const { page, context } = await openSmall();
    const label = (selector) => page.locator(selector).innerText();
    assert.deepEqual(await bareButtons(page), [], "main window");
    assert.equal(
      await page.$eval(".header-actions .btn-secondary .btn-text", (t) => t.offsetParent),
      null,
    );

    await openDetail(page, 1);
    await page.click('.detail-tab[data-tab="files"]');
    assert.equal((await label('[data-action="edit-files"]')).trim(), "Edit Files");
    assert.deepEqual(await bareButtons(page), [], "detail panel");
    await page.click('.detail-tab[data-tab="trackers"]');
    const badges = await page.$$eval(".detail-panel .status-badge", (items) =>
      items.map((badge) => [badge.innerText.trim() !== "", getComputedStyle(badge).borderRadius]),
    );
    assert.ok(badges.length > 0);
    for (const [hasText, radius] of badges) {
      assert.ok(hasText);
      assert.notEqual(radius, "50%");
    }

    await page.click('.detail-tab[data-tab="files"]');
    await page.click('[data-action="edit-files"]');
    await page.waitForSelector(".edit-files-dialog .file-chooser-row");
    assert.deepEqual(await page.locator(".file-chooser-buttons button").allInnerTexts(), [
      "Select All",
      "Deselect All",
    ]);
    assert.deepEqual(await bareButtons(page), [], "edit files");
    await page.click(".edit-files-dialog .dialog-close");
    await page.click(".detail-close");

    await page.click(".header-actions .btn-icon");
    await page.waitForSelector(".settings-dialog");
    for (const tab of ["general", "downloads", "trackers", "help", "about"]) {
      await page.click(`.settings-nav-btn[data-tab="${tab}"]`);
      if (tab === "downloads") await page.fill("#settings-player", "/usr/bin/mpv");
      assert.deepEqual(await bareButtons(page), [], tab);
    }
    await page.click('.settings-nav-btn[data-tab="trackers"]');
    assert.equal((await label('[data-action="restore-trackers"]')).trim(), "Restore Default List");
    await context.close();
  });

  // WCAG contrast ratio of two computed colours (opaque text over the button's own surface).
  function contrast(a, b) {
    const luminance = (rgb) => {
      const [r, g, bl] = rgb.map((v) => {
        const c = v / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
    };
    const [la, lb] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (la + 0.05) / (lb + 0.05);
  }

  it("the About links stay readable under the pointer in both themes", async () => {
    for (const theme of ["dark", "light"]) {
      const { page, context } = await open({ config: { ...CONFIG, theme } });
      await page.click(".header-actions .btn-icon");
      await page.click('.settings-nav-btn[data-tab="about"]');
      for (const index of [0, 1]) {
        const link = page.locator(".about-link-btn").nth(index);
        await link.hover();
        await settle(page);
        const [fg, bg] = await link.evaluate((button) => {
          const rgb = (text) =>
            text
              .match(/\d+(\.\d+)?/g)
              .slice(0, 3)
              .map(Number);
          const style = getComputedStyle(button);
          return [rgb(style.color), rgb(style.backgroundColor)];
        });
        const ratio = contrast(fg, bg);
        assert.ok(ratio >= 3, `${theme} link ${index + 1}: contrast ${ratio.toFixed(2)}`);
      }
      await context.close();
    }
  });
});

describe("screenshots", () => {
  it("of the detail panel and every dialog in both themes", async () => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    for (const theme of ["dark", "light"]) {
      const { page, context, problems } = await open({ config: { ...CONFIG, theme } });
      const shot = async (name) => {
        await settle(page);
        await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}-${theme}.png`) });
      };
      await openDetail(page, 1);
      for (const tab of ["general", "files", "pieces", "peers", "trackers"]) {
        await page.click(`.detail-tab[data-tab="${tab}"]`);
        await shot(`detail-${tab}`);
      }
      await page.click('.detail-tab[data-tab="pieces"]');
      await page.check(".pieces-summary input[type=checkbox]");
      await shot("detail-pieces-split");

      await page.click('.detail-tab[data-tab="files"]');
      await page.click('[data-action="edit-files"]');
      await page.click('.edit-files-dialog .file-chooser-row[data-file-id="3"]');
      await shot("dialog-edit-files");
      await page.click(".edit-files-dialog .modal-footer .btn-secondary");
      await page.click(".detail-close");

      await page.click(".header-actions .btn-primary");
      await page.fill("#add-source", "/home/me/tears.torrent");
      await page.click(".add-dialog .modal-title");
      await page.waitForSelector(".add-dialog .file-chooser-row");
      await page.click('.add-dialog .file-chooser-row[data-file-id="2"]');
      await shot("dialog-add");
      await clickBackdrop(page);

      await page.click('tr[data-id="1"] [data-action="delete"]');
      await page.check(".delete-option input");
      await shot("dialog-delete");
      await page.click(".delete-dialog .modal-footer .btn-secondary");

      await page.click('tr[data-id="1"] [data-action="play"]');
      await page.waitForSelector(".video-card");
      await shot("dialog-play");
      await page.click(".play-dialog .modal-footer .btn-secondary");

      await page.click(".header-actions .btn-icon");
      await page.waitForSelector(".settings-dialog");
      for (const tab of ["general", "downloads", "trackers", "help", "about"]) {
        await page.click(`.settings-nav-btn[data-tab="${tab}"]`);
        if (tab === "about") await page.click(".changelog-toggle-btn");
        if (tab === "help") await page.fill("#help-message", "The add dialog froze.");
        await page.mouse.move(0, 0);
        await shot(`dialog-settings-${tab}`);
      }
      assert.deepEqual(problems, []);
      await context.close();
    }
  });

  it("of the add dialog opened by a drop over the delete and settings dialogs, in both themes", async () => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    for (const theme of ["dark", "light"]) {
      const { page, context } = await open({ config: { ...CONFIG, theme } });
      const dropOver = async (name) => {
        await page.evaluate(() =>
          window.__zarnowelEvent(
            "drag-drop",
            JSON.stringify({ paths: ["/home/me/tears.torrent"], position: { x: 1, y: 1 } }),
          ),
        );
        await page.waitForSelector(".add-dialog .file-chooser-row");
        await settle(page);
        await page.screenshot({
          path: join(SCREENSHOT_DIR, `dialog-add-over-${name}-${theme}.png`),
        });
        await page.click(".add-dialog .modal-footer .btn-secondary");
      };
      await page.click('tr[data-id="1"] [data-action="delete"]');
      await dropOver("delete");
      await page.click(".delete-dialog .modal-footer .btn-secondary");
      await page.click(".header-actions .btn-icon");
      await page.waitForSelector(".settings-dialog");
      await dropOver("settings");
      await context.close();
    }
  });

  it("of the dialogs in the smallest window, in both themes", async () => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    for (const theme of ["dark", "light"]) {
      const { page, context } = await openDialogPage(
        chromium.browser,
        server.url,
        { config: { ...CONFIG, theme } },
        { width: 800, height: 540 },
      );
      const shot = async (name) => {
        await settle(page);
        await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}-800x540-${theme}.png`) });
      };
      await page.click(".header-actions .btn-primary");
      await page.fill("#add-source", "/home/me/tears.torrent");
      await page.click(".add-dialog .modal-title");
      await page.waitForSelector(".add-dialog .file-chooser-row");
      await shot("dialog-add");
      await clickBackdrop(page);
      await page.click(".header-actions .btn-icon");
      await page.waitForSelector(".settings-dialog");
      for (const tab of ["downloads", "about"]) {
        await page.click(`.settings-nav-btn[data-tab="${tab}"]`);
        if (tab === "about") await page.locator(".about-link-btn").first().hover();
        else await page.mouse.move(0, 0);
        await shot(`dialog-settings-${tab}`);
      }
      await context.close();
    }
  });
});
