import { describe, expect, it } from "vitest";
import {
  applyDelete,
  applyPause,
  applyPauseAll,
  applyResume,
  applyResumeAll,
  countByFilter,
  filterTorrents,
} from "./transfers";
import type { GlobalStats, TorrentSummary } from "./types";
import { row } from "./testing/fixtures";

function stats(torrents: TorrentSummary[]): GlobalStats {
  return {
    total_download_speed: 5000,
    total_upload_speed: 700,
    active_downloads: 9,
    active_seeds: 9,
    total_torrents: torrents.length,
    torrents,
  };
}

const rows = [
  row(1, { state: "downloading" }),
  row(2, { state: "initializing", progress: 0 }),
  row(3, { state: "seeding", progress: 100 }),
  row(4, { state: "paused", progress: 100 }),
  row(5, { state: "paused", progress: 20 }),
  row(6, { state: "error", error: "disk full" }),
  row(7, { state: "seeding", progress: 100, error: "tracker said no" }),
];

describe("filters", () => {
  it.each([
    ["all", [1, 2, 3, 4, 5, 6, 7]],
    ["downloading", [1, 2]],
    ["seeding", [3, 7]],
    ["completed", [3, 4, 7]],
    ["paused", [4, 5]],
    ["error", [6, 7]],
    ["something-else", [1, 2, 3, 4, 5, 6, 7]],
  ])("%s shows rows %j in list order", (filter, ids) => {
    expect(filterTorrents(rows, filter).map((t) => t.id)).toEqual(ids);
  });

  it("counts every filter over all rows", () => {
    expect(countByFilter(rows)).toEqual({
      all: 7,
      downloading: 2,
      seeding: 2,
      completed: 3,
      paused: 2,
      error: 2,
    });
  });

  it("treats an empty error text as no error", () => {
    expect(filterTorrents([row(1, { state: "seeding", error: "" })], "error")).toEqual([]);
  });
});

describe("immediate updates", () => {
  it("pausing one row zeroes its speeds and keeps the totals", () => {
    const next = applyPause(stats(rows), 1);
    expect(next.torrents[0]).toMatchObject({
      state: "paused",
      download_speed: 0,
      upload_speed: 0,
      eta: null,
    });
    expect(next.total_download_speed).toBe(5000);
    expect(next.total_upload_speed).toBe(700);
    expect(next.active_downloads).toBe(1);
    expect(next.active_seeds).toBe(2);
  });

  it("resuming goes to seeding at 100 percent and to initializing below", () => {
    expect(applyResume(stats(rows), 4).torrents[3].state).toBe("seeding");
    const next = applyResume(stats(rows), 5);
    expect(next.torrents[4]).toMatchObject({ state: "initializing", download_speed: 1000 });
    expect(next.active_downloads).toBe(3);
  });

  it("pause all keeps error rows in error and zeroes every speed and count", () => {
    const next = applyPauseAll(stats(rows));
    expect(next.torrents.map((t) => t.state)).toEqual([
      "paused",
      "paused",
      "paused",
      "paused",
      "paused",
      "error",
      "paused",
    ]);
    expect(next.torrents.every((t) => t.download_speed === 0 && t.upload_speed === 0)).toBe(true);
    expect(next.torrents.every((t) => t.eta === null)).toBe(true);
    expect(next).toMatchObject({
      total_download_speed: 0,
      total_upload_speed: 0,
      active_downloads: 0,
      active_seeds: 0,
    });
  });

  it("resume all touches only paused rows", () => {
    const next = applyResumeAll(stats(rows));
    expect(next.torrents.map((t) => t.state)).toEqual([
      "downloading",
      "initializing",
      "seeding",
      "seeding",
      "initializing",
      "error",
      "seeding",
    ]);
    expect(next.active_downloads).toBe(3);
    expect(next.active_seeds).toBe(3);
  });

  it("deleting drops the row and recounts", () => {
    const next = applyDelete(stats(rows), 3);
    expect(next.torrents.map((t) => t.id)).toEqual([1, 2, 4, 5, 6, 7]);
    expect(next.total_torrents).toBe(6);
    expect(next.active_seeds).toBe(1);
  });

  it("leaves the original stats untouched", () => {
    const before = stats(rows);
    const copy = JSON.parse(JSON.stringify(before));
    applyPauseAll(before);
    applyDelete(before, 1);
    expect(before).toEqual(copy);
  });
});
