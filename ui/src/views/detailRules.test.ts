import { describe, expect, it } from "vitest";
import type { FileInfoItem, PeerInfoItem } from "../types";
import { filePercent, groupPeers, includedFileSpans, isTrackerHealthy } from "./detailRules";

function file(id: number, length: number, included = true): FileInfoItem {
  return {
    id,
    filename: `f${id}.bin`,
    length,
    progress_bytes: 0,
    included,
    is_video: false,
  };
}

type SpanCase = [
  string,
  { files: FileInfoItem[]; piece_length: number; pieces_total: number; piece_states: boolean[] },
  { id: number; start: number; end: number; pieces: number[]; done: number; pct: number }[],
];

const KIB16 = 16384;

describe("per-file piece spans", () => {
  it.each<SpanCase>([
    [
      "two files sharing piece 1",
      {
        files: [file(0, 20000), file(1, 45536)],
        piece_length: KIB16,
        pieces_total: 4,
        piece_states: [true, false, true, true],
      },
      [
        { id: 0, start: 0, end: 1, pieces: [0, 1], done: 1, pct: 50 },
        { id: 1, start: 1, end: 3, pieces: [1, 2, 3], done: 2, pct: (2 / 3) * 100 },
      ],
    ],
    [
      "a zero-length file spans its start piece",
      {
        files: [file(0, KIB16), file(1, 0), file(2, KIB16)],
        piece_length: KIB16,
        pieces_total: 2,
        piece_states: [false, true],
      },
      [
        { id: 0, start: 0, end: 0, pieces: [0], done: 0, pct: 0 },
        { id: 1, start: 1, end: 1, pieces: [1], done: 1, pct: 100 },
        { id: 2, start: 1, end: 1, pieces: [1], done: 1, pct: 100 },
      ],
    ],
    [
      "a zero-length last file starts past the last piece and has no entries",
      {
        files: [file(0, KIB16), file(1, 0)],
        piece_length: KIB16,
        pieces_total: 1,
        piece_states: [true],
      },
      [
        { id: 0, start: 0, end: 0, pieces: [0], done: 1, pct: 100 },
        { id: 1, start: 1, end: 1, pieces: [], done: 0, pct: 0 },
      ],
    ],
    [
      "a piece length of 0 puts every file on piece 0",
      {
        files: [file(0, 100), file(1, 200)],
        piece_length: 0,
        pieces_total: 0,
        piece_states: [],
      },
      [
        { id: 0, start: 0, end: 0, pieces: [], done: 0, pct: 0 },
        { id: 1, start: 0, end: 0, pieces: [], done: 0, pct: 0 },
      ],
    ],
    [
      "excluded files are left out but still move the offset",
      {
        files: [file(0, 300, false), file(1, 100), file(2, 250, false), file(3, 50)],
        piece_length: 100,
        pieces_total: 7,
        piece_states: [true, true, true, true, false, false, true],
      },
      [
        { id: 1, start: 3, end: 3, pieces: [3], done: 1, pct: 100 },
        { id: 3, start: 6, end: 6, pieces: [6], done: 1, pct: 100 },
      ],
    ],
    [
      "the end piece is capped at the last piece and entries at the piece map",
      {
        files: [file(0, 1000)],
        piece_length: 100,
        pieces_total: 8,
        piece_states: [true, true, false, true, false],
      },
      [{ id: 0, start: 0, end: 7, pieces: [0, 1, 2, 3, 4], done: 3, pct: 60 }],
    ],
  ])("%s", (_name, layout, expected) => {
    const spans = includedFileSpans(layout.files, layout);
    expect(
      spans.map((span) => ({
        id: span.file.id,
        start: span.startPiece,
        end: span.endPiece,
        pieces: span.pieces.map((piece) => piece.index),
        done: span.completedPieces,
        pct: span.pct,
      })),
    ).toEqual(expected);
  });

  it("keeps each entry's verified flag", () => {
    const [span] = includedFileSpans([file(0, 300)], {
      piece_length: 100,
      pieces_total: 3,
      piece_states: [false, true, false],
    });
    expect(span.pieces).toEqual([
      { index: 0, completed: false },
      { index: 1, completed: true },
      { index: 2, completed: false },
    ]);
  });
});

function peer(addr: string, client: string): PeerInfoItem {
  return { addr, client, down_speed: 0, up_speed: 0 };
}

describe("peer groups", () => {
  const swarm = peer("Swarm Peer #1 (Encrypted uTP/TCP)", "BitTorrent Peer [Active Session]");
  const connecting = peer("Connecting Peer #1", "Performing Protocol Handshake...");
  const pool = peer(
    "Swarm Discovered Pool: 40 in queue (90 total seen)",
    "PEX / DHT / Tracker Candidate Pool",
  );

  it.each<[string, PeerInfoItem[], { active: number; connecting: number; discovered: number }]>([
    [
      "the host's three kinds",
      [swarm, connecting, pool],
      { active: 1, connecting: 1, discovered: 1 },
    ],
    ["only the discovered pool", [pool], { active: 0, connecting: 0, discovered: 1 }],
    [
      "markers in other cases",
      [peer("CONNECTING x", "x"), peer("y", "HandShake")],
      { active: 0, connecting: 2, discovered: 0 },
    ],
    [
      "a row with both markers shows twice",
      [peer("swarm discovered", "handshake")],
      { active: 0, connecting: 1, discovered: 1 },
    ],
    [
      "a marker later in the address does not count",
      [peer("Peer connecting", "x"), peer("a swarm discovered", "x")],
      { active: 2, connecting: 0, discovered: 0 },
    ],
    ["no rows", [], { active: 0, connecting: 0, discovered: 0 }],
  ])("%s", (_name, peers, counts) => {
    const groups = groupPeers(peers);
    expect({
      active: groups.active.length,
      connecting: groups.connecting.length,
      discovered: groups.discovered.length,
    }).toEqual(counts);
  });

  it("keeps the record order inside a group", () => {
    const second = peer("Swarm Peer #2 (Encrypted uTP/TCP)", "BitTorrent Peer [Active Session]");
    expect(groupPeers([swarm, connecting, second]).active).toEqual([swarm, second]);
  });
});

describe("tracker health", () => {
  it.each([
    ["Working (Connected)", true],
    ["Working", true],
    ["Announced / Active", true],
    ["working", false],
    ["active", false],
    ["Idle", false],
    ["Standby", false],
    ["", false],
  ])("%j healthy: %s", (status, healthy) => {
    expect(isTrackerHealthy(status as string)).toBe(healthy);
  });
});

describe("file percentage", () => {
  it.each([
    [50, 200, 25],
    [0, 0, 0],
    [10, 0, 0],
    [200, 200, 100],
  ])("%d of %d bytes is %d %%", (done, length, pct) => {
    expect(filePercent(done, length)).toBe(pct);
  });
});
