import { describe, expect, it } from "vitest";
import type { FileInfoItem, TorrentMetadataPreview } from "../types";
import {
  canAdd,
  initialTicked,
  previewsOnBlur,
  selectedSize,
  showsPreviewError,
  showsVideoTip,
  toggleId,
} from "./fileSelection";

function file(id: number, filename: string, length = 100, is_video = false): FileInfoItem {
  return { id, filename, length, progress_bytes: 0, included: true, is_video };
}

function preview(files: FileInfoItem[], info_hash = "ab".repeat(20)): TorrentMetadataPreview {
  return {
    name: "Sample",
    total_size: files.reduce((sum, f) => sum + f.length, 0),
    info_hash,
    files,
    trackers: [],
  };
}

const TWO = preview([file(0, "movie.mkv"), file(1, "notes.txt")]);
const EMPTY = preview([]);

describe("can add", () => {
  it.each<[string, string, TorrentMetadataPreview | null, number[], boolean]>([
    ["empty source", "", null, [], false],
    ["source of spaces", "   ", null, [], false],
    ["magnet without a preview", "magnet:?xt=urn:btih:abc", null, [], true],
    ["preview with a ticked file", "/t/a.torrent", TWO, [1], true],
    ["preview with nothing ticked", "/t/a.torrent", TWO, [], false],
    ["preview without files", "/t/a.torrent", EMPTY, [], false],
  ])("%s", (_name, source, shown, ticked, expected) => {
    expect(canAdd(source, shown, ticked)).toBe(expected);
  });
});

describe("video tip", () => {
  const flagged = preview([file(0, "clip.bin", 10, true), file(1, "a.txt")]);
  it.each<[string, boolean, TorrentMetadataPreview | null, number[], boolean]>([
    ["a ticked video by name", false, TWO, [0, 1], true],
    ["the video unticked", false, TWO, [1], false],
    ["sequential already on globally", true, TWO, [0, 1], false],
    ["no preview", false, null, [], false],
    ["a ticked file flagged as video by the host", false, flagged, [0], true],
    ["upper-case extension", false, preview([file(3, "MOVIE.MP4")]), [3], true],
  ])("%s", (_name, global, shown, ticked, expected) => {
    expect(showsVideoTip(global, shown, ticked)).toBe(expected);
  });
});

describe("preview triggers", () => {
  it.each<[string, string, TorrentMetadataPreview | null, boolean]>([
    ["a source and no preview", "magnet:?xt=urn:btih:abc", null, true],
    ["an empty source", "  ", null, false],
    ["a preview already shown", "magnet:?xt=urn:btih:abc", TWO, false],
    ["a preview without an info hash", "magnet:?xt=urn:btih:abc", preview([], ""), true],
  ])("leaving the field with %s", (_name, source, shown, expected) => {
    expect(previewsOnBlur(source, shown)).toBe(expected);
  });

  it.each([
    ["magnet:?xt=urn:btih:abc", false],
    ["MAGNET:?xt=urn:btih:abc", true],
    ["/home/me/a.torrent", true],
  ])("a failed preview of %j shows its error: %s", (source, shown) => {
    expect(showsPreviewError(source as string)).toBe(shown);
  });
});

describe("ticking", () => {
  it("appends ids ticked again and removes ticked ones", () => {
    let ticked = [0, 1, 2];
    ticked = toggleId(ticked, 0);
    expect(ticked).toEqual([1, 2]);
    ticked = toggleId(ticked, 0);
    expect(ticked).toEqual([1, 2, 0]);
  });

  it("sums the sizes of the ticked files", () => {
    const files = [file(0, "a", 100), file(1, "b", 250), file(2, "c", 4)];
    expect(selectedSize(files, [2, 1])).toBe(254);
    expect(selectedSize(files, [])).toBe(0);
  });

  it.each<[string, boolean[], number[]]>([
    ["some included", [true, false, true], [0, 2]],
    ["all included", [true, true], [0, 1]],
    ["none included", [false, false, false], [0, 1, 2]],
    ["no files", [], []],
  ])("the file dialog starts with %s", (_name, included, expected) => {
    const files = included.map((on, id) => ({ ...file(id, `f${id}`), included: on }));
    expect(initialTicked(files)).toEqual(expected);
  });
});
