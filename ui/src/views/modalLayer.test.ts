import { afterEach, describe, expect, it } from "vitest";
import { closeModal, openModal, watchModalOpen } from "./modalLayer";

// The page's shape: a header, the main area with the detail panel, and dialogs beside them.
function page() {
  document.body.innerHTML = `
    <div id="root"><div class="app">
      <header id="header"></header>
      <div id="main"><div id="panel"><div id="tabs"></div><div id="inner-dialog"></div></div></div>
      <div id="dialog"></div>
      <div id="toast" inert></div>
    </div></div>`;
  const byId = (id: string) => document.getElementById(id) as HTMLElement;
  const inert = () =>
    ["header", "main", "panel", "tabs", "inner-dialog", "dialog", "toast"].filter((id) =>
      byId(id).hasAttribute("inert"),
    );
  return { byId, inert };
}

afterEach(() => {
  document.body.innerHTML = "";
});

describe("modal layer", () => {
  it("makes everything beside the top dialog inert and hands over when it closes", () => {
    const { byId, inert } = page();
    openModal(byId("inner-dialog"));
    expect(inert()).toEqual(["header", "tabs", "dialog", "toast"]);
    openModal(byId("dialog"));
    expect(inert()).toEqual(["header", "main", "toast"]);
    closeModal(byId("dialog"));
    expect(inert()).toEqual(["header", "tabs", "dialog", "toast"]);
    closeModal(byId("inner-dialog"));
    // What was inert before any dialog opened stays so.
    expect(inert()).toEqual(["toast"]);
  });

  it("closing a lower dialog keeps the top one live", () => {
    const { byId, inert } = page();
    openModal(byId("inner-dialog"));
    openModal(byId("dialog"));
    closeModal(byId("inner-dialog"));
    expect(inert()).toEqual(["header", "main", "toast"]);
    closeModal(byId("dialog"));
    expect(inert()).toEqual(["toast"]);
  });
});

// Dialogs beside a header button and a table whose row holds a button; the dialogs and the row
// take the focus, the table's other parts do not.
function stackedPage() {
  document.body.innerHTML = `
    <style>.dialog { z-index: 100; }</style>
    <div id="root"><div class="app">
      <header id="header"><button id="gear"></button></header>
      <div id="table" tabindex="-1"><div id="rows">
        <div id="row" tabindex="-1"><span id="cell"><button id="row-delete"></button></span></div>
      </div></div>
      <div id="inner" class="dialog"></div>
      <div id="dialog" class="dialog" tabindex="-1"><button id="dialog-save"></button></div>
      <div id="top-dialog" class="dialog" tabindex="-1"><button id="top-cancel"></button></div>
    </div></div>`;
  return (id: string) => document.getElementById(id) as HTMLElement;
}

describe("stacked dialogs", () => {
  it("draws each dialog over the ones opened before it, wherever it sits in the page", () => {
    const byId = stackedPage();
    const layers = () => ["inner", "dialog", "top-dialog"].map((id) => byId(id).style.zIndex);
    // Opened last but placed first in the page.
    openModal(byId("top-dialog"));
    openModal(byId("dialog"));
    openModal(byId("inner"));
    expect(layers()).toEqual(["102", "101", ""]);
    closeModal(byId("dialog"));
    expect(layers()).toEqual(["101", "", ""]);
    closeModal(byId("inner"));
    closeModal(byId("top-dialog"));
    expect(layers()).toEqual(["", "", ""]);
  });

  it("tells its watchers each time a dialog opens", () => {
    const byId = stackedPage();
    let opened = 0;
    const stop = watchModalOpen(() => (opened += 1));
    openModal(byId("dialog"));
    closeModal(byId("dialog"));
    openModal(byId("dialog"));
    stop();
    openModal(byId("top-dialog"));
    expect(opened).toBe(2);
  });
});

// Where the focus goes when dialogs close: each case opens dialogs from the element that has the
// focus at that moment, optionally removes elements, closes dialogs, and names the element that
// has the focus at the end.
type Step =
  | { open: string; from: string }
  | { close: string; removing?: string }
  | { remove: string }
  | { focus: string };

describe("focus after a dialog closes", () => {
  it.each<[string, Step[], string]>([
    [
      "goes back to the button the dialog was opened from",
      [{ open: "dialog", from: "gear" }, { close: "dialog" }],
      "gear",
    ],
    [
      "goes to the row when its button is gone",
      [{ open: "dialog", from: "row-delete" }, { remove: "row-delete" }, { close: "dialog" }],
      "row",
    ],
    [
      "goes to the table when the row is gone",
      [{ open: "dialog", from: "row-delete" }, { remove: "row" }, { close: "dialog" }],
      "table",
    ],
    [
      "goes to the table when the row goes away together with the dialog",
      [
        { open: "dialog", from: "row-delete" },
        { close: "dialog", removing: "row" },
      ],
      "table",
    ],
    [
      "goes back into the dialog under the one that closed",
      [
        { open: "dialog", from: "gear" },
        { focus: "dialog-save" },
        { open: "top-dialog", from: "dialog-save" },
        { close: "top-dialog" },
      ],
      "dialog-save",
    ],
    [
      "stays in the top dialog when the one under it closes by itself",
      [
        { open: "dialog", from: "gear" },
        { focus: "dialog-save" },
        { open: "top-dialog", from: "dialog-save" },
        { focus: "top-cancel" },
        { close: "dialog" },
      ],
      "top-cancel",
    ],
    [
      "goes where the vanished dialog under it would have sent it",
      [
        { open: "dialog", from: "gear" },
        { focus: "dialog-save" },
        { open: "top-dialog", from: "dialog-save" },
        { close: "dialog" },
        { close: "top-dialog" },
      ],
      "gear",
    ],
    [
      "goes to the dialog under it when nothing around its opener remains",
      [
        { open: "dialog", from: "gear" },
        { focus: "dialog-save" },
        { open: "top-dialog", from: "dialog-save" },
        { remove: "dialog-save" },
        { close: "top-dialog" },
      ],
      "dialog",
    ],
    [
      "goes to the dialog under it when it opened while nothing had the focus",
      [
        { open: "dialog", from: "gear" },
        { open: "top-dialog", from: "body" },
        { close: "top-dialog" },
      ],
      "dialog",
    ],
    [
      "goes where the vanished dialog under it would have sent it, from no focus too",
      [
        { open: "dialog", from: "gear" },
        { open: "top-dialog", from: "body" },
        { close: "dialog" },
        { close: "top-dialog" },
      ],
      "gear",
    ],
  ])("%s", async (_name, steps, focused) => {
    const byId = stackedPage();
    const open: string[] = [];
    for (const step of steps) {
      if ("open" in step) {
        const from = step.from === "body" ? document.body : byId(step.from);
        if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
        from.focus();
        openModal(byId(step.open), from);
        // As the dialogs do: the focus goes into the dialog.
        byId(step.open).focus();
        open.push(step.open);
      } else if ("close" in step) {
        closeModal(byId(step.close));
        // Removed by the same change that closes the dialog.
        if (step.removing) byId(step.removing).remove();
        open.splice(open.indexOf(step.close), 1);
      } else if ("remove" in step) {
        byId(step.remove).remove();
      } else {
        byId(step.focus).focus();
      }
      await Promise.resolve();
    }
    expect(document.activeElement?.id).toBe(focused);
    for (const id of open) closeModal(byId(id));
  });
});
