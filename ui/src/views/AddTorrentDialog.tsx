export interface AddTorrentDialogProps {
  initialSource: string;
  defaultDownloadDir: string;
  language: string;
  isSequentialGloballyEnabled: boolean;
  onClose: () => void;
  onTorrentAdded: () => void;
}

export function AddTorrentDialog({ initialSource, onClose }: AddTorrentDialogProps) {
  return <div className="modal-overlay" data-source={initialSource} onClick={onClose} />;
}
