import { useEffect, useRef, useState, type FormEvent } from "react";
import { FileUp, Film, Magnet } from "lucide-react";
import { callHostCommand, errorText, showOpenPicker } from "../host/bridge";
import { getTranslations } from "../texts";
import type { AppConfig, TorrentMetadataPreview } from "../types";
import { BusyIcon, DialogHeader, ErrorBox, ModalOverlay } from "./dialogParts";
import { FileChooser } from "./FileChooser";
import {
  canAdd,
  previewFor,
  previewsOnBlur,
  type PreviewOf,
  showsPreviewError,
  showsVideoTip,
  toggleId,
} from "./fileSelection";

export interface AddTorrentDialogProps {
  initialSource: string;
  defaultDownloadDir: string;
  language: string;
  isSequentialGloballyEnabled: boolean;
  onClose: () => void;
  onTorrentAdded: () => void;
}

const TORRENT_FILE_FILTER = { name: "BitTorrent Files", extensions: ["torrent"] };

export function AddTorrentDialog({
  initialSource = "",
  defaultDownloadDir,
  language,
  isSequentialGloballyEnabled = false,
  onClose,
  onTorrentAdded,
}: AddTorrentDialogProps) {
  const t = getTranslations(language);
  const [source, setSource] = useState(initialSource);
  const [startPaused, setStartPaused] = useState(false);
  const [sequential, setSequential] = useState(false);
  // The last preview with the source it was asked for, and the source whose preview is on its way.
  const [previewed, setPreviewed] = useState<PreviewOf | null>(null);
  const [pendingSource, setPendingSource] = useState<string | null>(null);
  const [ticked, setTicked] = useState<number[]>([]);
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The trimmed text in the field, for answers that arrive after it changed.
  const fieldSource = useRef(initialSource.trim());
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The file list and its ticks are shown, and sent with the add, only for the source that is in
  // the field: a preview of another source counts as none.
  const current = source.trim();
  const preview = previewFor(previewed, current);
  const previewing = pendingSource !== null && pendingSource === current;

  const changeSource = (text: string) => {
    fieldSource.current = text.trim();
    setSource(text);
  };

  // An answer for a source that is no longer in the field is dropped.
  const requestPreview = async (text: string) => {
    if (text === "") {
      setPreviewed(null);
      return;
    }
    setPendingSource(text);
    setError(null);
    try {
      const answer = await callHostCommand<TorrentMetadataPreview>("preview_torrent", {
        source: text,
      });
      if (!mounted.current || fieldSource.current !== text) return;
      setPreviewed({ source: text, preview: answer });
      setTicked(answer.files.map((file) => file.id));
    } catch (failure) {
      console.error("Metadata preview not ready or error:", failure);
      if (!mounted.current || fieldSource.current !== text) return;
      setPreviewed(null);
      if (showsPreviewError(text)) setError(errorText(failure));
    } finally {
      if (mounted.current) setPendingSource((pending) => (pending === text ? null : pending));
    }
  };

  // A new source from the root view (the first one, or a later drop) replaces the earlier
  // preview and file choice.
  useEffect(() => {
    const text = initialSource.trim();
    if (text === "") return;
    changeSource(initialSource);
    void requestPreview(text);
  }, [initialSource]);

  const browse = async () => {
    let picked: string | string[] | null;
    try {
      picked = await showOpenPicker({ multiple: false, filters: [TORRENT_FILE_FILTER] });
    } catch (failure) {
      setError(`Failed to open file picker: ${errorText(failure)}`);
      return;
    }
    const path = Array.isArray(picked) ? (picked[0] ?? null) : picked;
    if (typeof path !== "string") return;
    changeSource(path);
    void requestPreview(path.trim());
  };

  const toggleSequential = (on: boolean) => {
    setSequential(on);
    (async () => {
      const config = await callHostCommand<AppConfig>("get_config");
      await callHostCommand("update_config", {
        config: {
          ...config,
          sequential_download: on,
          prioritize_first_last_pieces: on ? true : config.prioritize_first_last_pieces,
        },
      });
    })().catch((failure) => console.error("Failed to save sequential download setting:", failure));
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const text = current;
    if (text === "") {
      setError("Please provide a magnet link or .torrent file path.");
      return;
    }
    if (preview !== null && ticked.length === 0) {
      setError(t.noFilesSelectedWarning);
      return;
    }
    setAdding(true);
    setError(null);
    try {
      await callHostCommand("add_torrent", {
        source: text,
        outputFolder: defaultDownloadDir,
        selectedFiles: preview !== null && ticked.length > 0 ? ticked : null,
        startPaused,
        sequential: isSequentialGloballyEnabled ? true : sequential,
      });
    } catch (failure) {
      if (mounted.current) {
        setError(errorText(failure));
        setAdding(false);
      }
      return;
    }
    onTorrentAdded();
    if (mounted.current) onClose();
  };

  const addable = canAdd(source, preview, ticked);
  const tip = showsVideoTip(isSequentialGloballyEnabled, preview, ticked);

  return (
    <ModalOverlay onClose={onClose}>
      <form className="modal-dialog add-dialog" onSubmit={submit}>
        <DialogHeader title={t.addTorrentTitle} onClose={onClose} />
        <div className="modal-body">
          <ErrorBox text={error} />
          <div className="form-group">
            <label className="form-label" htmlFor="add-source">
              {t.sourceLabel}
            </label>
            <div className="source-row">
              <input
                id="add-source"
                type="text"
                className="source-input"
                autoFocus
                spellCheck={false}
                placeholder={t.sourcePlaceholder}
                value={source}
                onChange={(event) => changeSource(event.target.value)}
                onBlur={() => {
                  if (previewsOnBlur(source, preview) && !previewing) void requestPreview(current);
                }}
              />
              <button
                type="button"
                className="btn-secondary"
                title={t.browse}
                onClick={() => void browse()}
              >
                <FileUp size={13} />
                <span className="btn-text">{t.browse}</span>
              </button>
            </div>
          </div>
          {previewing && (
            <div className="dialog-muted-line">
              <BusyIcon size={13} />
              {t.inspectingMetadata}
            </div>
          )}
          {preview !== null && preview.files.length > 0 && (
            <FileChooser
              files={preview.files}
              ticked={ticked}
              total={preview.total_size}
              listMaxHeight={180}
              t={t}
              onToggle={(id) => setTicked((current) => toggleId(current, id))}
              onSelectAll={() => setTicked(preview.files.map((file) => file.id))}
              onDeselectAll={() => setTicked([])}
            />
          )}
          {tip && (
            <div className="video-tip">
              <Film size={14} className="video-tip-icon" />
              <div className="video-tip-body">
                <span>{t.videoStreamingTip}</span>
                <label className="checkbox-label">
                  <input
                    type="checkbox"
                    checked={sequential}
                    onChange={(event) => toggleSequential(event.target.checked)}
                  />
                  {t.enableSequentialForThis}
                </label>
              </div>
            </div>
          )}
          <label className="checkbox-label">
            <input
              type="checkbox"
              checked={startPaused}
              onChange={(event) => setStartPaused(event.target.checked)}
            />
            {t.startPaused}
          </label>
        </div>
        <div className="modal-footer">
          <button type="button" className="btn-secondary" disabled={adding} onClick={onClose}>
            {t.cancel}
          </button>
          <button type="submit" className="btn-primary" disabled={adding || !addable}>
            {adding ? <BusyIcon /> : <Magnet size={14} />}
            {adding ? t.adding : t.addBtn}
          </button>
        </div>
      </form>
    </ModalOverlay>
  );
}
