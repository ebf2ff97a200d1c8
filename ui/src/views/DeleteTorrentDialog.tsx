import type { TorrentSummary } from "../types";

export interface DeleteTorrentDialogProps {
  torrent: TorrentSummary;
  language: string;
  onClose: () => void;
  onConfirm: (deleteFiles: boolean) => Promise<void>;
}

export function DeleteTorrentDialog({ onClose }: DeleteTorrentDialogProps) {
  return <div className="modal-overlay" onClick={onClose} />;
}
