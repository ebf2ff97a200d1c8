import { useEffect, useRef, useState } from "react";
import { Film, Play } from "lucide-react";
import { callHostCommand, errorText } from "../host/bridge";
import { formatBytes, formatPercent, getTranslations, isVideoFile } from "../texts";
import type { TorrentDetail, TorrentId } from "../types";
import { filePercent } from "./detailRules";
import { BusyIcon, DialogHeader, ErrorBox, ModalOverlay } from "./dialogParts";
import { useDetailPolling } from "./useDetailPolling";

export interface PlayVideoDialogProps {
  torrentId: TorrentId;
  torrentName: string;
  language: string;
  onClose: () => void;
}

// How long a file's button stays busy after the host started the player.
const PLAY_SETTLE_MS = 1500;

export function PlayVideoDialog({
  torrentId,
  torrentName,
  language,
  onClose,
}: PlayVideoDialogProps) {
  const t = getTranslations(language);
  const [detail, setDetail] = useState<TorrentDetail | null>(null);
  const [loading, setLoading] = useState(true);
  const [playingId, setPlayingId] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const timers = useRef<number[]>([]);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      timers.current.forEach((timer) => window.clearTimeout(timer));
    };
  }, []);

  useDetailPolling(
    torrentId,
    (fresh) => {
      setDetail(fresh);
      setLoading(false);
    },
    (failure) => {
      setError(errorText(failure));
      setLoading(false);
    },
  );

  const play = async (fileId: number) => {
    setPlayingId(fileId);
    setError(null);
    try {
      await callHostCommand("play_video", { id: torrentId, fileId });
    } catch (failure) {
      if (!mounted.current) return;
      setError(errorText(failure));
      setPlayingId(null);
      return;
    }
    if (!mounted.current) return;
    timers.current.push(window.setTimeout(() => setPlayingId(null), PLAY_SETTLE_MS));
  };

  const videos = detail
    ? detail.files.filter((file) => file.included && isVideoFile(file.filename))
    : [];

  return (
    <ModalOverlay onClose={onClose}>
      <div className="modal-dialog play-dialog">
        <DialogHeader
          title={t.playModalTitle}
          titleClassName="play-title"
          icon={<Film size={16} color="var(--accent-primary)" />}
          onClose={onClose}
        />
        <div className="modal-body">
          <div className="dialog-subtitle" dir="auto" title={torrentName}>
            {torrentName}
          </div>
          <ErrorBox text={error} />
          {loading ? (
            <div className="dialog-muted-line centered">
              <BusyIcon />
              Loading media info...
            </div>
          ) : videos.length === 0 ? (
            <div className="dialog-empty-note">{t.noVideosFound}</div>
          ) : (
            <div className="video-list">
              {videos.map((file) => {
                const pct = filePercent(file.progress_bytes, file.length);
                const busy = playingId === file.id;
                return (
                  <div className="video-card" key={file.id} data-file-id={file.id}>
                    <div className="video-card-main">
                      <div className="video-card-name">
                        <Film size={13} color="var(--accent-primary)" />
                        <span dir="auto" title={file.filename}>
                          {file.filename}
                        </span>
                      </div>
                      <div className="video-card-progress">
                        <div className="detail-bar">
                          <div
                            className="detail-bar-fill"
                            style={{ width: `${Math.min(pct, 100)}%` }}
                          />
                        </div>
                        <span className="video-card-pct">{formatPercent(pct)}</span>
                        <span className="muted video-card-bytes">
                          ({formatBytes(file.progress_bytes)} / {formatBytes(file.length)})
                        </span>
                      </div>
                    </div>
                    <button
                      type="button"
                      className="btn-primary video-play-btn"
                      disabled={busy}
                      onClick={() => void play(file.id)}
                    >
                      {busy ? <BusyIcon size={12} /> : <Play size={12} />}
                      {busy ? t.saving : t.playNow}
                    </button>
                  </div>
                );
              })}
            </div>
          )}
        </div>
        <div className="modal-footer">
          <button type="button" className="btn-secondary" onClick={onClose}>
            {t.cancel}
          </button>
        </div>
      </div>
    </ModalOverlay>
  );
}
