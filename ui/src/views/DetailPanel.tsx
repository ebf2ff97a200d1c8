import type { TorrentId } from "../types";

export interface DetailPanelProps {
  torrentId: TorrentId;
  language: string;
  onClose: () => void;
  onOpenFolder: (path: string) => void;
}

export function DetailPanel({ torrentId }: DetailPanelProps) {
  return <div className="detail-panel" data-torrent-id={torrentId} />;
}
