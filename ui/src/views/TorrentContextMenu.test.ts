import { describe, expect, it } from "vitest";
import { placeMenu } from "./TorrentContextMenu";

describe("placeMenu", () => {
  it.each([
    ["row menu in the open", 300, 200, "torrent", 1280, 800, 300, 200],
    ["row menu at the bottom-right corner", 1280, 800, "torrent", 1280, 800, 1080, 650],
    ["empty menu at the bottom-right corner", 1280, 800, "empty", 1280, 800, 1080, 620],
    ["near the top-left corner", 2, 3, "empty", 1280, 800, 10, 10],
    ["window too small for both bounds", 100, 100, "empty", 150, 120, 10, 10],
  ] as const)("%s", (_label, x, y, type, width, height, left, top) => {
    expect(placeMenu(x, y, type, width, height)).toEqual({ left, top });
  });
});
