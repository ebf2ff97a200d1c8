import { useEffect, useRef, useState } from "react";
import { Trash2, TriangleAlert } from "lucide-react";
import { getTranslations } from "../texts";
import type { TorrentSummary } from "../types";
import { BusyIcon, ModalOverlay } from "./dialogParts";

export interface DeleteTorrentDialogProps {
  torrent: TorrentSummary;
  language: string;
  onClose: () => void;
  onConfirm: (deleteFiles: boolean) => Promise<void>;
}

export function DeleteTorrentDialog({
  torrent,
  language,
  onClose,
  onConfirm,
}: DeleteTorrentDialogProps) {
  const t = getTranslations(language);
  const [deleteFiles, setDeleteFiles] = useState(false);
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const confirm = async () => {
    setBusy(true);
    try {
      await onConfirm(deleteFiles);
    } catch (error) {
      console.error("Delete error:", error);
      if (mounted.current) setBusy(false);
      return;
    }
    // The removal usually closes this dialog itself; closing again after that would close a
    // dialog opened in the meantime.
    if (mounted.current) onClose();
  };

  return (
    <ModalOverlay onClose={onClose}>
      <div className="modal-dialog delete-dialog">
        <div className="modal-header">
          <span className="modal-title delete-title">
            <TriangleAlert size={16} />
            {t.deleteTitle}
          </span>
        </div>
        <div className="modal-body">
          <p className="delete-text">
            {t.deleteConfirm} <b dir="auto">{torrent.name}</b> {t.fromZarnowel}
          </p>
          <label
            className={
              deleteFiles ? "checkbox-label delete-option on" : "checkbox-label delete-option"
            }
          >
            <input
              type="checkbox"
              checked={deleteFiles}
              onChange={(event) => setDeleteFiles(event.target.checked)}
            />
            {t.deleteFilesLabel}
          </label>
        </div>
        <div className="modal-footer">
          <button type="button" className="btn-secondary" disabled={busy} onClick={onClose}>
            {t.cancel}
          </button>
          <button
            type="button"
            className="btn-primary btn-danger"
            disabled={busy}
            onClick={() => void confirm()}
          >
            {busy ? <BusyIcon /> : <Trash2 size={14} />}
            {busy ? t.removing : t.removeBtn}
          </button>
        </div>
      </div>
    </ModalOverlay>
  );
}
