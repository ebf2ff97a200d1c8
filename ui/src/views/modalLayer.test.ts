import { afterEach, describe, expect, it } from "vitest";
import { closeModal, openModal } from "./modalLayer";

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
