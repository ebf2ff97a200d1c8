import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  Check,
  Copy,
  File as FileIcon,
  Film,
  FolderOpen,
  Grid3x3,
  Info,
  Play,
  RadioTower,
  ShieldCheck,
  SlidersHorizontal,
  Users,
  X,
} from "lucide-react";
import { callHostCommand, errorText } from "../host/bridge";
import {
  formatBytes,
  formatPeerCount,
  formatPercent,
  formatRatio,
  formatSpeed,
  getTranslations,
  isVideoFile,
  type Texts,
} from "../texts";
import type { TorrentDetail, TorrentId } from "../types";
import { filePercent, groupPeers, includedFileSpans, isTrackerHealthy } from "./detailRules";
import { EditFilesDialog } from "./EditFilesDialog";
import { useDetailPolling } from "./useDetailPolling";

export interface DetailPanelProps {
  torrentId: TorrentId;
  language: string;
  onClose: () => void;
  onOpenFolder: (path: string) => void;
}

type DetailTab = "general" | "files" | "pieces" | "peers" | "trackers";

const COPIED_MS = 2000;

// Writes to the system clipboard; where the asynchronous clipboard is refused, falls back to a
// hidden text area and the copy command. A refusal is not reported.
async function copyToClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // fall through to the copy command
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand("copy");
  } catch {
    // nothing more to try
  }
  area.remove();
}

export function DetailPanel({ torrentId, language, onClose, onOpenFolder }: DetailPanelProps) {
  const t = getTranslations(language);
  const [tab, setTab] = useState<DetailTab>("general");
  const [detail, setDetail] = useState<TorrentDetail | null>(null);
  const [copied, setCopied] = useState(false);
  const [editOpen, setEditOpen] = useState(false);
  const [split, setSplit] = useState(false);
  const timers = useRef<number[]>([]);
  const currentId = useRef(torrentId);
  currentId.current = torrentId;

  useDetailPolling(torrentId, setDetail, (error) =>
    console.error("Error fetching torrent detail:", errorText(error)),
  );

  useEffect(() => () => timers.current.forEach((timer) => window.clearTimeout(timer)), []);

  const copyHash = (hash: string) => {
    void copyToClipboard(hash);
    setCopied(true);
    timers.current.push(window.setTimeout(() => setCopied(false), COPIED_MS));
  };

  const refreshAfterSave = () => {
    const id = torrentId;
    callHostCommand<TorrentDetail>("get_torrent_detail", { id }).then(
      (fresh) => {
        if (currentId.current === id) setDetail(fresh);
      },
      () => undefined,
    );
  };

  if (detail === null) {
    return (
      <div className="detail-panel">
        <div className="detail-loading">Loading transfer details...</div>
      </div>
    );
  }

  const includedCount = detail.files.filter((file) => file.included).length;
  const tabs: { id: DetailTab; icon: ReactNode; label: string; figures?: string }[] = [
    { id: "general", icon: <Info size={12} />, label: t.general },
    {
      id: "files",
      icon: <FileIcon size={12} />,
      label: t.files,
      figures: `${includedCount}/${detail.files.length}`,
    },
    {
      id: "pieces",
      icon: <Grid3x3 size={12} />,
      label: t.pieces,
      figures: `${detail.pieces_completed}/${detail.pieces_total}`,
    },
    {
      id: "peers",
      icon: <Users size={12} />,
      label: t.peers,
      figures: formatPeerCount(detail.summary.peers_connected),
    },
    {
      id: "trackers",
      icon: <RadioTower size={12} />,
      label: t.trackers,
      figures: `${detail.trackers.length}`,
    },
  ];

  return (
    <div className="detail-panel">
      <div className="detail-header">
        <div className="detail-tabs">
          {tabs.map((entry) => (
            <button
              key={entry.id}
              type="button"
              className={tab === entry.id ? "detail-tab active" : "detail-tab"}
              data-tab={entry.id}
              title={
                entry.figures !== undefined ? `${entry.label} (${entry.figures})` : entry.label
              }
              onClick={() => setTab(entry.id)}
            >
              {entry.icon}
              <span>
                {entry.label}
                {entry.figures !== undefined && (
                  <span className="detail-tab-figures"> ({entry.figures})</span>
                )}
              </span>
            </button>
          ))}
        </div>
        <button type="button" className="btn-icon detail-close" title="Close" onClick={onClose}>
          <X size={14} />
        </button>
      </div>
      <div className="detail-content">
        {tab === "general" && (
          <GeneralTab
            detail={detail}
            t={t}
            copied={copied}
            onCopy={copyHash}
            onOpenFolder={onOpenFolder}
          />
        )}
        {tab === "files" && (
          <FilesTab
            detail={detail}
            t={t}
            onEdit={() => setEditOpen(true)}
            onPlay={(fileId) => {
              void callHostCommand("play_video", { id: torrentId, fileId }).catch(() => undefined);
            }}
          />
        )}
        {tab === "pieces" && (
          <PiecesTab detail={detail} t={t} split={split} onSplitChange={setSplit} />
        )}
        {tab === "peers" && <PeersTab detail={detail} t={t} />}
        {tab === "trackers" && <TrackersTab detail={detail} t={t} />}
      </div>
      {editOpen && (
        <EditFilesDialog
          torrentId={torrentId}
          torrentName={detail.summary.name}
          files={detail.files}
          language={language}
          onClose={() => setEditOpen(false)}
          onSaved={refreshAfterSave}
        />
      )}
    </div>
  );
}

interface TabProps {
  detail: TorrentDetail;
  t: Texts;
}

function GeneralTab({
  detail,
  t,
  copied,
  onCopy,
  onOpenFolder,
}: TabProps & {
  copied: boolean;
  onCopy: (hash: string) => void;
  onOpenFolder: (path: string) => void;
}) {
  const { summary } = detail;
  return (
    <div className="detail-general-grid">
      <div className="detail-block">
        <div className="form-label">{t.infoHash}</div>
        <div className="detail-value-row">
          <span className="detail-hash">{summary.info_hash}</span>
          <button
            type="button"
            className="btn-icon detail-mini-btn"
            title={t.copyHash}
            data-action="copy-hash"
            onClick={() => onCopy(summary.info_hash)}
          >
            {copied ? <Check size={12} color="var(--accent-primary)" /> : <Copy size={12} />}
          </button>
        </div>
      </div>
      <div className="detail-block">
        <div className="form-label">{t.savePath}</div>
        <div className="detail-value-row">
          <span className="detail-path" title={summary.save_path}>
            {summary.save_path}
          </span>
          <button
            type="button"
            className="btn-icon detail-mini-btn"
            title={t.openFolder}
            data-action="open-folder"
            onClick={() => onOpenFolder(summary.save_path)}
          >
            <FolderOpen size={12} />
          </button>
        </div>
      </div>
      <div className="detail-block">
        <div className="form-label">{t.transferStats}</div>
        <div className="detail-text" data-field="transfer-stats">
          {t.downloaded}: {formatBytes(summary.progress_bytes)} / {formatBytes(summary.total_bytes)}{" "}
          • {t.ratio}: {formatRatio(summary.ratio)}
        </div>
      </div>
      <div className="detail-block">
        <div className="form-label">{t.pieceInfo}</div>
        <div className="detail-text" data-field="piece-info">
          {detail.pieces_completed} of {detail.pieces_total} pieces (
          {formatBytes(detail.piece_length)} / piece)
        </div>
      </div>
    </div>
  );
}

function FileTypeIcon({ name, dimmed = false }: { name: string; dimmed?: boolean }) {
  if (isVideoFile(name)) {
    return (
      <Film size={12} className="file-icon video" style={dimmed ? { opacity: 0.5 } : undefined} />
    );
  }
  return <FileIcon size={12} className="file-icon" style={dimmed ? { opacity: 0.4 } : undefined} />;
}

function FilesTab({
  detail,
  t,
  onEdit,
  onPlay,
}: TabProps & { onEdit: () => void; onPlay: (fileId: number) => void }) {
  const included = detail.files.filter((file) => file.included);
  const excluded = detail.files.filter((file) => !file.included);
  return (
    <div>
      <div className="file-selection-toolbar">
        <button type="button" className="btn-secondary" onClick={onEdit} data-action="edit-files">
          <SlidersHorizontal size={12} />
          <span className="btn-text">{t.editFiles}</span>
        </button>
        <span className="trackers-count-badge">
          {included.length} / {detail.files.length} {t.selectedCount}
        </span>
      </div>
      <table className="torrent-table detail-table">
        <thead>
          <tr>
            <th>{t.name}</th>
            <th className="detail-col-size">{t.size}</th>
            <th className="detail-col-progress">{t.progress}</th>
            <th className="detail-col-downloaded">{t.downloaded}</th>
            <th className="detail-col-play" />
          </tr>
        </thead>
        <tbody>
          {included.length > 0 && (
            <tr className="peer-category-header" data-group="selected">
              <td colSpan={5}>
                {t.selectedFilesHeader} ({included.length})
              </td>
            </tr>
          )}
          {included.map((file) => {
            const pct = filePercent(file.progress_bytes, file.length);
            const video = isVideoFile(file.filename);
            return (
              <tr key={file.id} data-file-id={file.id}>
                <td className="detail-file-name-cell">
                  <div className="detail-file-name">
                    <FileTypeIcon name={file.filename} />
                    <span dir="auto" title={file.filename}>
                      {file.filename}
                    </span>
                  </div>
                </td>
                <td className="mono-cell">{formatBytes(file.length)}</td>
                <td className="detail-file-progress">
                  <div className="detail-file-progress-row">
                    <div className="detail-bar">
                      <div
                        className="detail-bar-fill"
                        style={{ width: `${Math.min(pct, 100)}%` }}
                      />
                    </div>
                    <span className="mono-cell">{formatPercent(pct)}</span>
                  </div>
                </td>
                <td className="mono-cell detail-col-downloaded">
                  {formatBytes(file.progress_bytes)}
                </td>
                <td className="detail-col-play">
                  {video && (
                    <button
                      type="button"
                      className="detail-play-btn"
                      title={t.streamVideo}
                      data-action="play-file"
                      onClick={() => onPlay(file.id)}
                    >
                      <Play size={11} />
                    </button>
                  )}
                </td>
              </tr>
            );
          })}
          {excluded.length > 0 && (
            <tr className="peer-category-header connecting" data-group="excluded">
              <td colSpan={5}>
                {t.excludedFilesHeader} ({excluded.length})
              </td>
            </tr>
          )}
          {excluded.map((file) => (
            <tr key={file.id} data-file-id={file.id} className="detail-excluded-row">
              <td className="detail-file-name-cell">
                <div className="detail-file-name">
                  <FileTypeIcon name={file.filename} dimmed />
                  <span className="struck" dir="auto" title={file.filename}>
                    {file.filename}
                  </span>
                </div>
              </td>
              <td className="mono-cell">{formatBytes(file.length)}</td>
              <td>-</td>
              <td className="detail-col-downloaded">-</td>
              <td className="detail-col-play" />
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function PiecesTab({
  detail,
  t,
  split,
  onSplitChange,
}: TabProps & { split: boolean; onSplitChange: (on: boolean) => void }) {
  const includedCount = detail.files.filter((file) => file.included).length;
  const canSplit = includedCount > 1;
  const pieceSize = formatBytes(detail.piece_length);
  return (
    <div className="pieces-tab">
      <div className="pieces-summary">
        <div className="pieces-summary-text">
          <ShieldCheck size={14} color="var(--accent-primary)" />
          <span>
            <b>{detail.pieces_completed}</b> / {detail.pieces_total} {t.pieces} (
            {formatPercent(detail.summary.progress)})
          </span>
          <span className="muted">•</span>
          <span>
            Piece size: <b>{pieceSize}</b>
          </span>
        </div>
        <div className="pieces-summary-tools">
          {canSplit && (
            <label className="checkbox-label">
              <input
                type="checkbox"
                checked={split}
                onChange={(event) => onSplitChange(event.target.checked)}
              />
              {t.splitByFiles}
            </label>
          )}
          <span className="piece-legend">
            <span className="piece-swatch verified" />
            {t.verifiedPiece}
          </span>
          <span className="piece-legend">
            <span className="piece-swatch pending" />
            {t.pendingPiece}
          </span>
        </div>
      </div>
      {split && canSplit ? (
        <div className="file-span-list">
          {includedFileSpans(detail.files, detail).map((span) => (
            <div className="file-span-card" key={span.file.id} data-file-id={span.file.id}>
              <div className="file-span-head">
                <FileTypeIcon name={span.file.filename} />
                <span className="file-span-name" dir="auto" title={span.file.filename}>
                  {span.file.filename}
                </span>
                <span className="muted">({formatBytes(span.file.length)})</span>
                <span className="file-span-range">
                  #{span.startPiece} - #{span.endPiece}
                </span>
                <span className={span.pct >= 100 ? "file-span-count done" : "file-span-count"}>
                  <b>{span.completedPieces}</b>/{span.pieces.length} ({formatPercent(span.pct)})
                </span>
              </div>
              <div className="pieces-grid file-span-grid">
                {span.pieces.map((piece) => (
                  <div
                    key={piece.index}
                    className={piece.completed ? "piece-block completed" : "piece-block"}
                    title={`Piece #${piece.index} (${pieceSize}) - ${
                      piece.completed ? "Verified" : "Pending"
                    }`}
                  />
                ))}
              </div>
            </div>
          ))}
        </div>
      ) : (
        <div className="pieces-grid">
          {detail.piece_states.map((completed, index) => (
            <div
              key={index}
              className={completed ? "piece-block completed" : "piece-block"}
              title={`Piece #${index} (${pieceSize}) - ${
                completed ? "Verified & Completed" : "Pending Download"
              }`}
            />
          ))}
        </div>
      )}
    </div>
  );
}

function PeersTab({ detail, t }: TabProps) {
  if (detail.peers.length === 0) {
    return <div className="detail-empty-note">{t.connectingPeers}</div>;
  }
  const groups = groupPeers(detail.peers);
  return (
    <table className="torrent-table detail-table">
      <thead>
        <tr>
          <th>Address</th>
          <th>Client / Protocol</th>
          <th className="detail-col-speed">{t.downSpeed}</th>
          <th className="detail-col-speed">{t.upSpeed}</th>
        </tr>
      </thead>
      <tbody>
        {groups.active.length > 0 && (
          <tr className="peer-category-header" data-group="active">
            <td colSpan={4}>
              {t.activePeersHeader} ({groups.active.length})
            </td>
          </tr>
        )}
        {groups.active.map((peer, index) => (
          <tr key={`a${index}`}>
            <td className="mono-cell peer-addr detail-cut" title={peer.addr}>
              {peer.addr}
            </td>
            <td className="detail-cut" title={peer.client}>
              {peer.client}
            </td>
            <td
              className="mono-cell"
              style={peer.down_speed > 0 ? { color: "var(--accent-down)" } : undefined}
            >
              {formatSpeed(peer.down_speed)}
            </td>
            <td
              className="mono-cell"
              style={peer.up_speed > 0 ? { color: "var(--accent-up)" } : undefined}
            >
              {formatSpeed(peer.up_speed)}
            </td>
          </tr>
        ))}
        {groups.connecting.length > 0 && (
          <tr className="peer-category-header connecting" data-group="connecting">
            <td colSpan={4}>
              {t.connectingPeersHeader} ({groups.connecting.length})
            </td>
          </tr>
        )}
        {groups.connecting.map((peer, index) => (
          <tr key={`c${index}`} className="muted">
            <td className="mono-cell detail-cut" title={peer.addr}>
              {peer.addr}
            </td>
            <td className="detail-cut" title={peer.client}>
              {peer.client}
            </td>
            <td>-</td>
            <td>-</td>
          </tr>
        ))}
        {groups.discovered.length > 0 && (
          <tr className="peer-category-header discovered" data-group="discovered">
            <td colSpan={4}>{t.swarmDiscoveryHeader}</td>
          </tr>
        )}
        {groups.discovered.map((peer, index) => (
          <tr key={`d${index}`}>
            <td className="mono-cell peer-addr discovered detail-cut" title={peer.addr}>
              {peer.addr}
            </td>
            <td className="muted detail-cut" title={peer.client}>
              {peer.client}
            </td>
            <td>-</td>
            <td>-</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function TrackersTab({ detail, t }: TabProps) {
  return (
    <table className="torrent-table detail-table">
      <thead>
        <tr>
          <th>Protocol / Tracker URL</th>
          <th className="detail-col-tracker-status">{t.status}</th>
        </tr>
      </thead>
      <tbody>
        {detail.trackers.map((tracker, index) => {
          const healthy = isTrackerHealthy(tracker.status);
          return (
            <tr key={index}>
              <td className="mono-cell detail-cut" title={tracker.url}>
                {tracker.url}
              </td>
              <td>
                <span className={`status-badge ${healthy ? "finished" : "paused"}`}>
                  <span className="status-dot" />
                  <span>{tracker.status}</span>
                </span>
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
