import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { row, statsOf } from "../testing/fixtures";
import type { AppConfig } from "../types";
import { AppRoot } from "./AppRoot";

vi.mock("./AddTorrentDialog", () => ({
  AddTorrentDialog: (props: { initialSource: string; defaultDownloadDir: string }) => (
    <div data-testid="add-dialog" data-source={props.initialSource}>
      {props.defaultDownloadDir}
    </div>
  ),
}));
vi.mock("./DetailPanel", () => ({
  DetailPanel: (props: { torrentId: number }) => (
    <div data-testid="detail-panel" data-id={props.torrentId} />
  ),
}));
vi.mock("./DeleteTorrentDialog", () => ({
  DeleteTorrentDialog: (props: { onConfirm: (deleteFiles: boolean) => Promise<void> }) => (
    <button data-testid="confirm-delete" onClick={() => void props.onConfirm(true)} />
  ),
}));

const CONFIG: AppConfig = {
  download_dir: "/home/me/Downloads",
  download_limit_kbps: null,
  upload_limit_kbps: null,
  close_to_tray: true,
  auto_start_seeding: true,
  notify_on_finished: true,
  language: "en",
  theme: "light",
  external_player_path: null,
  sequential_download: false,
  prioritize_first_last_pieces: false,
};

type Reply = (args: Record<string, unknown>) => unknown;

// A host whose commands answer from a table; a thrown text becomes the rejection.
function installHost(replies: Record<string, Reply>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  window.webkit = {
    messageHandlers: {
      zarnowel: {
        postMessage: async (message) => {
          if (message.kind !== "invoke") return "null";
          calls.push({ cmd: message.cmd, args: message.args });
          const reply = replies[message.cmd];
          if (!reply) throw `Command ${message.cmd} not found`;
          return JSON.stringify(reply(message.args) ?? null);
        },
      },
    },
  };
  return calls;
}

function emit(name: string, payload: unknown) {
  act(() => window.__zarnowelEvent?.(name, JSON.stringify(payload)));
}

async function flush() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

function rowOf(id: number): HTMLElement {
  return document.querySelector(`tr.torrent-row[data-id="${id}"]`) as HTMLElement;
}

const start = statsOf(
  [
    row(1, { state: "downloading", download_speed: 1000 }),
    row(2, { state: "paused", progress: 100, download_speed: 0, upload_speed: 0 }),
    row(3, { state: "error", error: "disk full" }),
  ],
  { total_download_speed: 2048, total_upload_speed: 1024, active_downloads: 1 },
);

beforeEach(() => {
  document.documentElement.removeAttribute("data-theme");
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("AppRoot", () => {
  it("loads the settings and the list at start and follows the statistics event", async () => {
    installHost({ get_config: () => CONFIG, get_global_stats: () => start });
    render(<AppRoot />);
    await flush();
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(document.querySelectorAll("tr.torrent-row")).toHaveLength(3);

    emit("torrent://stats", statsOf([row(9, { name: "Fresh" })]));
    expect(document.querySelectorAll("tr.torrent-row")).toHaveLength(1);
    expect(screen.getByText("Fresh")).toBeTruthy();
  });

  it("shows an event repeating the last one after the list changed on the page in between", async () => {
    installHost({
      get_config: () => CONFIG,
      get_global_stats: () => start,
      pause_torrent: () => null,
    });
    render(<AppRoot />);
    await flush();
    emit("torrent://stats", start);
    fireEvent.click(within(rowOf(1)).getByTitle("Pause"));
    expect(rowOf(1).querySelector(".status-badge-text")?.textContent).toBe("paused");
    emit("torrent://stats", start);
    expect(rowOf(1).querySelector(".status-badge-text")?.textContent).toBe("downloading");

    const renamed = statsOf([row(1, { name: "Renamed" }), ...start.torrents.slice(1)]);
    emit("torrent://stats", renamed);
    emit("torrent://stats", renamed);
    expect(within(rowOf(1)).getByText("Renamed")).toBeTruthy();
    expect(document.querySelectorAll("tr.torrent-row")).toHaveLength(3);
  });

  it("runs in English and dark without a host answer, filled by the first event", async () => {
    installHost({});
    render(<AppRoot />);
    await flush();
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    expect(document.querySelector(".table-loading")).not.toBeNull();
    expect(screen.queryByText("No torrents found")).toBeNull();
    expect(console.error).toHaveBeenCalledWith(
      "Initialization error:",
      "Command get_config not found",
    );
    emit("torrent://stats", start);
    expect(document.querySelectorAll("tr.torrent-row")).toHaveLength(3);
  });

  it("pauses at once and reloads the list when the host refuses", async () => {
    let listCalls = 0;
    installHost({
      get_config: () => CONFIG,
      get_global_stats: () => {
        listCalls += 1;
        return start;
      },
      pause_torrent: () => {
        throw "Torrent 1 not found";
      },
    });
    render(<AppRoot />);
    await flush();
    fireEvent.click(within(rowOf(1)).getByTitle("Pause"));
    expect(rowOf(1).querySelector(".status-badge-text")?.textContent).toBe("paused");
    expect(screen.getByText("2 KB/s")).toBeTruthy();
    await flush();
    expect(console.error).toHaveBeenCalledWith("Error pausing torrent:", "Torrent 1 not found");
    expect(listCalls).toBe(2);
    expect(rowOf(1).querySelector(".status-badge-text")?.textContent).toBe("downloading");
  });

  it("pause all zeroes the header speeds and keeps error rows", async () => {
    const calls = installHost({
      get_config: () => CONFIG,
      get_global_stats: () => start,
      pause_all: () => null,
    });
    render(<AppRoot />);
    await flush();
    fireEvent.click(screen.getByTitle("Pause All"));
    expect(document.querySelector(".speed-item.down")?.textContent).toBe("0 KB/s");
    expect(rowOf(3).querySelector(".status-badge-text")?.textContent).toBe("error");
    await flush();
    expect(calls.map((c) => c.cmd)).toContain("pause_all");
  });

  it("filters rows and counts all of them", async () => {
    installHost({ get_config: () => CONFIG, get_global_stats: () => start });
    render(<AppRoot />);
    await flush();
    const paused = document.querySelector('[data-filter="paused"]') as HTMLElement;
    fireEvent.click(paused);
    expect(paused.className).toBe("nav-item active");
    expect(document.querySelectorAll("tr.torrent-row")).toHaveLength(1);
    expect(document.querySelector('[data-filter="completed"] .nav-count')?.textContent).toBe("1");
    expect(document.querySelector('[data-filter="error"] .nav-count')?.textContent).toBe("1");
  });

  it("deleting the selected row closes its panel and toasts before the host answers", async () => {
    const calls = installHost({
      get_config: () => CONFIG,
      get_global_stats: () => start,
      delete_torrent: () => null,
    });
    render(<AppRoot />);
    await flush();
    fireEvent.click(rowOf(1));
    expect(screen.getByTestId("detail-panel").dataset.id).toBe("1");
    fireEvent.click(within(rowOf(1)).getByTitle("Delete"));
    fireEvent.click(screen.getByTestId("confirm-delete"));
    expect(screen.queryByTestId("detail-panel")).toBeNull();
    expect(rowOf(1)).toBeNull();
    expect(screen.getByText("Torrent removed")).toBeTruthy();
    await flush();
    expect(calls.find((c) => c.cmd === "delete_torrent")?.args).toEqual({
      id: 1,
      deleteFiles: true,
    });
  });

  it("a second toast disappears when the first one's time runs out", async () => {
    vi.useFakeTimers();
    installHost({
      get_config: () => CONFIG,
      get_global_stats: () => start,
      delete_torrent: () => null,
    });
    render(<AppRoot />);
    await flush();
    fireEvent.click(within(rowOf(1)).getByTitle("Delete"));
    fireEvent.click(screen.getByTestId("confirm-delete"));
    act(() => vi.advanceTimersByTime(2000));
    fireEvent.click(within(rowOf(2)).getByTitle("Delete"));
    fireEvent.click(screen.getByTestId("confirm-delete"));
    expect(document.querySelector(".toast")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1000));
    expect(document.querySelector(".toast")).toBeNull();
  });

  it("a native drop of two torrent files opens the add dialog with the second", async () => {
    installHost({ get_config: () => CONFIG, get_global_stats: () => start });
    render(<AppRoot />);
    await flush();
    emit("drag-enter", { paths: ["/a.torrent"], position: { x: 1, y: 2 } });
    expect(document.querySelector(".drop-overlay")?.textContent).toContain("/home/me/Downloads");
    emit("drag-drop", {
      paths: ["/tmp/One.TORRENT", "/tmp/notes.txt", "/tmp/two.torrent"],
      position: { x: 1, y: 2 },
    });
    expect(document.querySelector(".drop-overlay")).toBeNull();
    expect(screen.getAllByTestId("add-dialog")).toHaveLength(1);
    expect(screen.getByTestId("add-dialog").dataset.source).toBe("/tmp/two.torrent");
  });

  it.each([
    ["  magnet:?xt=urn:btih:abc  ", null],
    ["magnet:?xt=urn:btih:abc  ", "magnet:?xt=urn:btih:abc"],
    ["https://example.org/x.torrent", "https://example.org/x.torrent"],
    ["just some words", null],
  ])("a page drop of the text %j opens the add dialog with %j", async (text, source) => {
    installHost({});
    render(<AppRoot />);
    await flush();
    const dataTransfer = {
      types: ["text/plain"],
      files: [] as File[],
      getData: (type: string) => (type === "text/plain" ? text : ""),
      dropEffect: "none",
    };
    fireEvent.dragEnter(window, { dataTransfer });
    expect(document.querySelector(".drop-overlay")?.textContent).toContain("configured folder");
    fireEvent.drop(window, { dataTransfer });
    expect(document.querySelector(".drop-overlay")).toBeNull();
    const dialog = screen.queryByTestId("add-dialog");
    expect(dialog?.dataset.source ?? null).toBe(source);
    if (dialog) expect(dialog.textContent).toBe("./downloads");
  });

  it("Escape closes an open context menu and a right-click on the selected row deselects it", async () => {
    installHost({ get_config: () => CONFIG, get_global_stats: () => start });
    render(<AppRoot />);
    await flush();
    fireEvent.click(rowOf(2));
    fireEvent.contextMenu(rowOf(2), { clientX: 50, clientY: 60 });
    expect(screen.queryByTestId("detail-panel")).toBeNull();
    const menu = document.querySelector(".custom-context-menu") as HTMLElement;
    expect(within(menu).getByText("Resume")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(document.querySelector(".custom-context-menu")).toBeNull();
  });
});
