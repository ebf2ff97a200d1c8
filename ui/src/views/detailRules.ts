// Pure rules of the detail panel: per-file piece spans, peer groups and tracker health.
import type { FileInfoItem, PeerInfoItem } from "../types";

export interface PieceEntry {
  index: number;
  completed: boolean;
}

export interface FileSpan {
  file: FileInfoItem;
  startPiece: number;
  endPiece: number;
  pieces: PieceEntry[];
  completedPieces: number;
  pct: number;
}

export interface PieceLayout {
  piece_length: number;
  pieces_total: number;
  piece_states: boolean[];
}

// The spans of the included files, in file order. Excluded files still move the byte offset on,
// and a piece shared by two files belongs to both spans.
export function includedFileSpans(files: FileInfoItem[], layout: PieceLayout): FileSpan[] {
  const { piece_length: pieceLength, pieces_total: piecesTotal, piece_states: states } = layout;
  const spans: FileSpan[] = [];
  let offset = 0;
  for (const file of files) {
    const start = offset;
    offset += file.length;
    if (!file.included) continue;
    const startPiece = pieceLength > 0 ? Math.floor(start / pieceLength) : 0;
    const endPiece =
      pieceLength > 0 && file.length > 0
        ? Math.min(piecesTotal - 1, Math.floor((start + file.length - 1) / pieceLength))
        : startPiece;
    const pieces: PieceEntry[] = [];
    const last = Math.min(endPiece, states.length - 1);
    for (let index = startPiece; index <= last; index += 1) {
      pieces.push({ index, completed: states[index] === true });
    }
    const completedPieces = pieces.filter((piece) => piece.completed).length;
    const pct = pieces.length > 0 ? (completedPieces / pieces.length) * 100 : 0;
    spans.push({ file, startPiece, endPiece, pieces, completedPieces, pct });
  }
  return spans;
}

export interface PeerGroups {
  active: PeerInfoItem[];
  connecting: PeerInfoItem[];
  discovered: PeerInfoItem[];
}

function isConnecting(peer: PeerInfoItem): boolean {
  return (
    peer.client.toLowerCase().includes("handshake") ||
    peer.addr.toLowerCase().startsWith("connecting")
  );
}

function isDiscovered(peer: PeerInfoItem): boolean {
  return peer.addr.toLowerCase().startsWith("swarm discovered");
}

// Three independent filters over the rows: a row may show in both the connecting and the
// discovered group; only rows in neither are active.
export function groupPeers(peers: PeerInfoItem[]): PeerGroups {
  return {
    active: peers.filter((peer) => !isConnecting(peer) && !isDiscovered(peer)),
    connecting: peers.filter(isConnecting),
    discovered: peers.filter(isDiscovered),
  };
}

export function isTrackerHealthy(status: string): boolean {
  return status.includes("Active") || status.includes("Working");
}

export function filePercent(progressBytes: number, length: number): number {
  return length > 0 ? (progressBytes / length) * 100 : 0;
}
