import type { TorrentId } from "../types";

export interface PlayVideoDialogProps {
  torrentId: TorrentId;
  torrentName: string;
  language: string;
  onClose: () => void;
}

export function PlayVideoDialog({ onClose }: PlayVideoDialogProps) {
  return <div className="modal-overlay" onClick={onClose} />;
}
