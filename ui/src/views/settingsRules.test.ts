import { describe, expect, it } from "vitest";
import { baseName, limitText, mergePaths, parseLimit, trackerLines } from "./settingsRules";

describe("speed-limit texts", () => {
  it.each<[string, number | null]>([
    ["0", null],
    ["", null],
    ["1500", 1500],
    ["1.5", 1],
    ["0.9", null],
    ["-20", null],
    ["abc", null],
    ["12abc", 12],
    [" 64", 64],
    ["007", 7],
  ])("%j stores %s", (text, stored) => {
    expect(parseLimit(text)).toBe(stored);
  });

  it.each<[number | null, string]>([
    [null, "0"],
    [0, "0"],
    [1500, "1500"],
  ])("a stored %s shows %j", (stored, text) => {
    expect(limitText(stored)).toBe(text);
  });
});

describe("tracker text", () => {
  it.each<[string, string, string[]]>([
    ["empty", "", []],
    [
      "one per line",
      "udp://a:1/announce\nhttp://b/announce",
      ["udp://a:1/announce", "http://b/announce"],
    ],
    [
      "blank lines, comments and spaces",
      "  udp://a:1/announce  \n\n# a note\n   \n\thttp://b/announce\n  # indented note",
      ["udp://a:1/announce", "http://b/announce"],
    ],
    ["carriage returns", "udp://a:1\r\nudp://b:2\r\n", ["udp://a:1", "udp://b:2"]],
    ["a hash inside a line is kept", "http://c/announce#x", ["http://c/announce#x"]],
    ["duplicates stay", "udp://a\nudp://a", ["udp://a", "udp://a"]],
  ])("%s", (_name, text, lines) => {
    expect(trackerLines(text)).toEqual(lines);
  });
});

describe("support images", () => {
  it.each<[string, string[], string | string[] | null, string[]]>([
    ["a cancelled picker", ["/a.png"], null, ["/a.png"]],
    ["one path", [], "/a.png", ["/a.png"]],
    [
      "a list after the existing ones",
      ["/a.png"],
      ["/b.png", "/c.png"],
      ["/a.png", "/b.png", "/c.png"],
    ],
    ["the same image twice", ["/a.png"], ["/a.png", "/b.png", "/b.png"], ["/a.png", "/b.png"]],
  ])("%s", (_name, existing, picked, merged) => {
    expect(mergePaths(existing, picked)).toEqual(merged);
  });

  it.each([
    ["/home/me/shot.png", "shot.png"],
    ["C:\\Users\\me\\shot.jpg", "shot.jpg"],
    ["shot.bmp", "shot.bmp"],
    ["/home/me/", "image"],
  ])("%j is shown as %j", (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});
