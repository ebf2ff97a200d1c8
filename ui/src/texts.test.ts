import { describe, expect, it } from "vitest";
import {
  TRANSLATIONS,
  VIDEO_EXTENSIONS,
  formatBytes,
  formatEta,
  formatPeerCount,
  formatPercent,
  formatRatio,
  formatSpeed,
  getTranslations,
  isVideoFile,
} from "./texts";

describe("text tables", () => {
  it("hold the same 148 keys in the same order in both languages", () => {
    const en = Object.keys(TRANSLATIONS.en);
    expect(en).toHaveLength(148);
    expect(Object.keys(TRANSLATIONS.es)).toEqual(en);
    for (const table of [TRANSLATIONS.en, TRANSLATIONS.es]) {
      for (const value of Object.values(table)) expect(value.trim()).not.toBe("");
    }
  });

  it.each([
    ["es", "es"],
    ["en", "en"],
    ["fr", "en"],
    ["", "en"],
    [undefined, "en"],
    [null, "en"],
  ])("getTranslations(%s) is the %s table", (code, expected) => {
    expect(getTranslations(code as string)).toBe(TRANSLATIONS[expected as "en" | "es"]);
  });

  it("keeps the fixed wording of the telling keys", () => {
    expect(TRANSLATIONS.en.dropTitle).toBe("Drop .torrent or magnet here");
    expect(TRANSLATIONS.es.tabGeneral).toBe("Configuración");
    expect(TRANSLATIONS.es.language).toBe("Idioma / Language");
    expect(TRANSLATIONS.es.aboutVersion).toBe("Zarnowel v0.6");
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [0.5, "0 B"],
    [null, "0 B"],
    [NaN, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024 KB"],
    [1048576, "1 MB"],
    [1.25 * 1024 ** 3, "1.3 GB"],
    [1024 ** 4, "1 TB"],
    [1024 ** 5, "1 PB"],
    [1024 ** 7, "1048576 PB"],
  ])("%s gives %s", (value, expected) => {
    expect(formatBytes(value as number)).toBe(expected);
  });

  it("honours the decimals and clamps negative ones to zero", () => {
    expect(formatBytes(1536, 2)).toBe("1.5 KB");
    expect(formatBytes(1600, 2)).toBe("1.56 KB");
    expect(formatBytes(1600, -3)).toBe("2 KB");
  });
});

describe("formatSpeed, formatRatio, formatPercent, formatEta", () => {
  it.each([
    [0, "0 KB/s"],
    [-5, "0 KB/s"],
    [null, "0 KB/s"],
    [500, "500 B/s"],
    [2621440, "2.5 MB/s"],
  ])("formatSpeed(%s) = %s", (value, expected) => {
    expect(formatSpeed(value as number)).toBe(expected);
  });

  it.each([
    [-1, "0.00"],
    [Infinity, "0.00"],
    [NaN, "0.00"],
    [999.99, "999.99"],
    [0.5, "0.50"],
    [999.994, "999.99"],
    [999.996, "> 999"],
    [1000, "> 999"],
    [6.5e6, "> 999"],
    [1.8e19, "> 999"],
  ])("formatRatio(%s) = %s", (value, expected) => {
    expect(formatRatio(value)).toBe(expected);
  });

  it.each([
    [NaN, "0.0%"],
    [-Infinity, "0.0%"],
    [100, "100.0%"],
    [37.5, "37.5%"],
    [120, "120.0%"],
  ])("formatPercent(%s) = %s", (value, expected) => {
    expect(formatPercent(value)).toBe(expected);
  });

  it.each([
    [null, "\u221e"],
    ["", "\u221e"],
    ["   ", "\u221e"],
    ["1h 5m", "1h 5m"],
    ["59s", "59s"],
    ["59m 59s", "59m 59s"],
    ["123h 45m", "123h 45m"],
    ["999h 59m", "999h 59m"],
    ["1000h 0m", "> 999h"],
    ["9999h 59m", "> 999h"],
    ["305419896h 27m", "> 999h"],
    ["5124095576030431h 0m", "> 999h"],
  ])("formatEta(%j) = %s", (value, expected) => {
    expect(formatEta(value)).toBe(expected);
  });
});

describe("formatPeerCount", () => {
  it.each([
    [0, "0"],
    [250, "250"],
    [9999, "9999"],
    [10000, "10k+"],
    [4294967295, "10k+"],
    [8589934590, "10k+"],
    [-1, "0"],
    [NaN, "0"],
    [null, "0"],
  ])("%s gives %s", (value, expected) => {
    expect(formatPeerCount(value as number)).toBe(expected);
  });
});

describe("isVideoFile", () => {
  it("knows sixteen extensions", () => {
    expect(VIDEO_EXTENSIONS.size).toBe(16);
  });

  it.each([
    ["Movie.MKV", true],
    ["clip.mp4", true],
    ["mp4", true],
    ["archive.tar.gz", false],
    ["movie.", false],
    ["", false],
    [null, false],
    ["notes.txt", false],
  ])("%s -> %s", (name, expected) => {
    expect(isVideoFile(name)).toBe(expected);
  });
});
