import { afterEach, describe, expect, it, vi } from "vitest";
import {
  callHostCommand,
  errorText,
  openExternalLink,
  showOpenPicker,
  subscribeHostEvent,
  watchNativeFileDrop,
  type NativeDropEvent,
} from "./bridge";

function installHost(postMessage: (message: unknown) => Promise<unknown>) {
  const spy = vi.fn(postMessage);
  window.webkit = { messageHandlers: { zarnowel: { postMessage: spy } } };
  return spy;
}

afterEach(() => {
  delete window.webkit;
  vi.restoreAllMocks();
});

describe("host calls", () => {
  it("send the wire form and parse the JSON text of the answer", async () => {
    const spy = installHost(async () => '{"id":0,"name":"x"}');
    await expect(callHostCommand("get_config")).resolves.toEqual({ id: 0, name: "x" });
    await callHostCommand("pause_torrent", { id: 3 });
    await showOpenPicker({ multiple: true });
    await openExternalLink("https://example.org/");
    expect(spy.mock.calls.map((call) => call[0])).toEqual([
      { kind: "invoke", cmd: "get_config", args: {} },
      { kind: "invoke", cmd: "pause_torrent", args: { id: 3 } },
      { kind: "open-dialog", options: { multiple: true } },
      { kind: "open-url", url: "https://example.org/" },
    ]);
  });

  it.each([
    ["a text", "Torrent 4 not found", "Torrent 4 not found"],
    [
      "an Error",
      new Error("invalid args `id` for command `pause_torrent`: missing"),
      "invalid args `id` for command `pause_torrent`: missing",
    ],
    ["an object", { code: 7 }, '{"code":7}'],
  ])("reject with the error text when the host rejects with %s", async (_label, reason, text) => {
    installHost(async () => {
      throw reason;
    });
    await expect(callHostCommand("pause_torrent", { id: 4 })).rejects.toBe(text);
  });

  it("reject with a text when there is no host or the answer is not JSON", async () => {
    await expect(callHostCommand("get_config")).rejects.toBe("The host bridge is not available");
    installHost(async () => "{not json");
    await expect(callHostCommand("get_config")).rejects.toMatch(/malformed JSON/);
  });

  it("errorText keeps texts and unwraps errors", () => {
    expect(errorText("plain")).toBe("plain");
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(errorText(null)).toBe("null");
  });
});

describe("host events", () => {
  it("reach subscribers with the parsed payload until they unsubscribe", async () => {
    const seen: unknown[] = [];
    const stop = await subscribeHostEvent("torrent://stats", (payload) => seen.push(payload));
    window.__zarnowelEvent?.("torrent://stats", '{"total_torrents":2}');
    window.__zarnowelEvent?.("other", '{"x":1}');
    stop();
    window.__zarnowelEvent?.("torrent://stats", '{"total_torrents":3}');
    expect(seen).toEqual([{ total_torrents: 2 }]);
  });

  it("drop a malformed payload without calling the handler", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const handler = vi.fn();
    const stop = await subscribeHostEvent("torrent://stats", handler);
    window.__zarnowelEvent?.("torrent://stats", "{broken");
    stop();
    expect(handler).not.toHaveBeenCalled();
  });

  it("turn the four drag events into enter, over, drop and leave", async () => {
    const seen: NativeDropEvent[] = [];
    const stop = await watchNativeFileDrop((event) => seen.push(event));
    window.__zarnowelEvent?.("drag-enter", '{"paths":["/a.torrent"],"position":{"x":1,"y":2}}');
    window.__zarnowelEvent?.("drag-over", '{"position":{"x":3,"y":4}}');
    window.__zarnowelEvent?.("drag-drop", '{"paths":["/a.torrent",5],"position":{"x":5,"y":6}}');
    window.__zarnowelEvent?.("drag-leave", "null");
    stop();
    window.__zarnowelEvent?.("drag-leave", "null");
    expect(seen).toEqual([
      { type: "enter", paths: ["/a.torrent"], position: { x: 1, y: 2 } },
      { type: "over", position: { x: 3, y: 4 } },
      { type: "drop", paths: ["/a.torrent"], position: { x: 5, y: 6 } },
      { type: "leave" },
    ]);
  });
});
