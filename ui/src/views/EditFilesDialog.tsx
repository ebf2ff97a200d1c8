import { useEffect, useRef, useState, type FormEvent } from "react";
import { Save } from "lucide-react";
import { callHostCommand, errorText } from "../host/bridge";
import { getTranslations } from "../texts";
import type { FileInfoItem, TorrentId } from "../types";
import { BusyIcon, DialogHeader, ErrorBox, ModalOverlay } from "./dialogParts";
import { FileChooser } from "./FileChooser";
import { initialTicked, toggleId } from "./fileSelection";

export interface EditFilesDialogProps {
  torrentId: TorrentId;
  torrentName: string;
  files: FileInfoItem[];
  language: string;
  onClose: () => void;
  onSaved: () => void;
}

export function EditFilesDialog({
  torrentId,
  torrentName,
  files,
  language,
  onClose,
  onSaved,
}: EditFilesDialogProps) {
  const t = getTranslations(language);
  // Taken once when the dialog opens; later polls refresh the rows but keep the user's choice.
  const [ticked, setTicked] = useState<number[]>(() => initialTicked(files));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (ticked.length === 0) {
      setError(t.noFilesSelectedWarning);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await callHostCommand("update_torrent_files", { id: torrentId, selectedFiles: ticked });
    } catch (failure) {
      if (mounted.current) {
        setError(errorText(failure));
        setBusy(false);
      }
      return;
    }
    if (!mounted.current) return;
    onSaved();
    onClose();
  };

  return (
    <ModalOverlay onClose={onClose}>
      <form className="modal-dialog edit-files-dialog" onSubmit={submit}>
        <DialogHeader title={t.editFilesTitle} onClose={onClose} />
        <div className="modal-body">
          <div className="dialog-subtitle" dir="auto" title={torrentName}>
            {torrentName}
          </div>
          <ErrorBox text={error} />
          <FileChooser
            files={files}
            ticked={ticked}
            listMaxHeight={220}
            t={t}
            onToggle={(id) => setTicked((current) => toggleId(current, id))}
            onSelectAll={() => setTicked(files.map((file) => file.id))}
            onDeselectAll={() => setTicked([])}
          />
        </div>
        <div className="modal-footer">
          <button type="button" className="btn-secondary" disabled={busy} onClick={onClose}>
            {t.cancel}
          </button>
          <button type="submit" className="btn-primary" disabled={busy || ticked.length === 0}>
            {busy ? <BusyIcon /> : <Save size={14} />}
            {busy ? t.saving : t.saveFileSelection}
          </button>
        </div>
      </form>
    </ModalOverlay>
  );
}
