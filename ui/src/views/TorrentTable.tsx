import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent,
} from "react";
import {
  ArrowDown,
  ArrowUp,
  Film,
  FolderOpen,
  Inbox,
  Pause,
  Play,
  Plus,
  Trash2,
} from "lucide-react";
import {
  formatBytes,
  formatEta,
  formatPeerCount,
  formatPercent,
  formatRatio,
  formatSpeed,
  getTranslations,
  type Texts,
} from "../texts";
import type { TorrentId, TorrentSummary } from "../types";
import {
  TorrentContextMenu,
  type ContextMenuState,
  type TorrentActionHandlers,
} from "./TorrentContextMenu";
import { BusyIcon } from "./dialogParts";

export interface TorrentTableProps extends TorrentActionHandlers {
  torrents: TorrentSummary[];
  // True until the first list has arrived: the table then shows neither rows nor the empty state.
  loading?: boolean;
  selectedTorrentId: TorrentId | null;
  language: string;
  onSelectTorrent: (id: TorrentId) => void;
}

// Long lists render only the rows in and near the visible part of the table, with spacer rows
// standing in for the others, so a statistics update costs the same for 200 or 5,000 transfers.
const WINDOW_FROM_ROWS = 150;
const OVERSCAN_ROWS = 4;
const DEFAULT_ROW_HEIGHT = 56;
const DEFAULT_VIEW_HEIGHT = 1000;

export function visibleRange(
  count: number,
  scrollTop: number,
  viewHeight: number,
  rowHeight: number,
): { first: number; last: number } {
  if (count <= WINDOW_FROM_ROWS) return { first: 0, last: count };
  const height = viewHeight > 0 ? viewHeight : DEFAULT_VIEW_HEIGHT;
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN_ROWS);
  const last = Math.min(count, Math.ceil((scrollTop + height) / rowHeight) + OVERSCAN_ROWS);
  return { first, last: Math.max(first, last) };
}

function SpacerRow({ height }: { height: number }) {
  if (height <= 0) return null;
  return (
    <tr className="table-spacer" aria-hidden="true">
      <td colSpan={11} style={{ height, padding: 0, border: 0 }} />
    </tr>
  );
}

function hasText(value: string | null | undefined): boolean {
  return typeof value === "string" && value.trim() !== "";
}

interface RowProps {
  torrent: TorrentSummary;
  selected: boolean;
  t: Texts;
  onSelect: (id: TorrentId) => void;
  onRowMenu: (event: MouseEvent, torrent: TorrentSummary) => void;
  handlers: TorrentActionHandlers;
}

// Every statistics event brings new row objects; a row whose fields all stay the same keeps
// what it rendered before.
function sameTorrentFields(a: TorrentSummary, b: TorrentSummary): boolean {
  if (a === b) return true;
  const keys = Object.keys(a) as (keyof TorrentSummary)[];
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => a[key] === b[key]);
}

function sameRowProps(a: RowProps, b: RowProps): boolean {
  return (
    a.selected === b.selected &&
    a.t === b.t &&
    a.onSelect === b.onSelect &&
    a.onRowMenu === b.onRowMenu &&
    a.handlers === b.handlers &&
    sameTorrentFields(a.torrent, b.torrent)
  );
}

const TorrentRow = memo(function TorrentRow({
  torrent,
  selected,
  t,
  onSelect,
  onRowMenu,
  handlers,
}: RowProps) {
  const state = torrent.state;
  const downActive = torrent.download_speed > 0;
  const upActive = torrent.upload_speed > 0;
  return (
    <tr
      className={selected ? "torrent-row selected" : "torrent-row"}
      data-id={torrent.id}
      // Takes the focus on a click and back from a dialog opened from its menu; never by Tab.
      tabIndex={-1}
      onClick={() => onSelect(torrent.id)}
      onContextMenu={(event) => onRowMenu(event, torrent)}
    >
      <td className="col-status-icon">
        <span className={`status-badge ${state}`} style={{ padding: 4 }}>
          <span className="status-dot" />
        </span>
      </td>
      <td className="col-name name-cell">
        <div className="torrent-name" dir="auto" title={torrent.name}>
          {torrent.name}
        </div>
        <div className="torrent-meta">
          <span className="meta-sizes">
            {formatBytes(torrent.progress_bytes)} of {formatBytes(torrent.total_bytes)}
            {torrent.file_count > 1 && ` • ${torrent.file_count} files`}
          </span>
          {state === "downloading" && hasText(torrent.eta) && (
            <span className="meta-eta-compact"> • ETA: {formatEta(torrent.eta)}</span>
          )}
        </div>
      </td>
      <td className="col-size mono-cell">{formatBytes(torrent.total_bytes)}</td>
      <td className="col-status">
        <span className={`status-badge ${state}`}>
          <span className="status-dot" />
          <span className="status-badge-text">{state}</span>
        </span>
      </td>
      <td className="col-progress progress-cell">
        <div className="progress-bar-bg">
          <div className={`progress-bar-fill ${state}`} style={{ width: `${torrent.progress}%` }} />
        </div>
        <span className="progress-text">{formatPercent(torrent.progress)}</span>
      </td>
      <td
        className="col-down mono-cell"
        style={downActive ? { color: "var(--accent-down)" } : undefined}
      >
        {downActive && <ArrowDown size={11} style={{ display: "inline", marginRight: 2 }} />}
        {formatSpeed(torrent.download_speed)}
      </td>
      <td className="col-up mono-cell" style={upActive ? { color: "var(--accent-up)" } : undefined}>
        {upActive && <ArrowUp size={11} style={{ display: "inline", marginRight: 2 }} />}
        {formatSpeed(torrent.upload_speed)}
      </td>
      <td className="col-eta mono-cell">{formatEta(torrent.eta)}</td>
      <td className="col-peers mono-cell">
        {formatPeerCount(torrent.peers_connected)}{" "}
        <span style={{ color: "var(--text-muted)" }}>
          ({formatPeerCount(torrent.seeders)}s / {formatPeerCount(torrent.leechers)}l)
        </span>
      </td>
      <td className="col-ratio mono-cell">{formatRatio(torrent.ratio)}</td>
      <td className="col-actions">
        <div className="row-actions" onClick={(event) => event.stopPropagation()}>
          {torrent.has_video && (
            <button
              type="button"
              className="btn-icon"
              data-action="play"
              title={t.streamVideo}
              style={{ color: "var(--accent-primary)" }}
              onClick={() => handlers.onPlayTorrent(torrent)}
            >
              <Film size={12} />
            </button>
          )}
          {state === "paused" ? (
            <button
              type="button"
              className="btn-icon"
              data-action="resume"
              title={t.resume}
              onClick={() => handlers.onResumeTorrent(torrent.id)}
            >
              <Play size={12} />
            </button>
          ) : (
            <button
              type="button"
              className="btn-icon"
              data-action="pause"
              title={t.pause}
              onClick={() => handlers.onPauseTorrent(torrent.id)}
            >
              <Pause size={12} />
            </button>
          )}
          <button
            type="button"
            className="btn-icon"
            data-action="folder"
            title={t.openFolder}
            onClick={() => handlers.onOpenFolder(torrent.save_path)}
          >
            <FolderOpen size={12} />
          </button>
          <button
            type="button"
            className="btn-icon"
            data-action="delete"
            title={t.delete}
            style={{ color: "var(--accent-error)" }}
            onClick={() => handlers.onDeleteTorrent(torrent)}
          >
            <Trash2 size={12} />
          </button>
        </div>
      </td>
    </tr>
  );
}, sameRowProps);

export function TorrentTable({
  torrents,
  loading = false,
  selectedTorrentId,
  language,
  onSelectTorrent,
  onPauseTorrent,
  onResumeTorrent,
  onDeleteTorrent,
  onOpenFolder,
  onOpenAddModal,
  onResumeAll,
  onPauseAll,
  onOpenSettings,
  onPlayTorrent,
}: TorrentTableProps) {
  const t = getTranslations(language);
  const [menu, setMenu] = useState<ContextMenuState | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  const handlers: TorrentActionHandlers = useMemo(
    () => ({
      onPauseTorrent,
      onResumeTorrent,
      onDeleteTorrent,
      onOpenFolder,
      onOpenAddModal,
      onResumeAll,
      onPauseAll,
      onOpenSettings,
      onPlayTorrent,
    }),
    [
      onPauseTorrent,
      onResumeTorrent,
      onDeleteTorrent,
      onOpenFolder,
      onOpenAddModal,
      onResumeAll,
      onPauseAll,
      onOpenSettings,
      onPlayTorrent,
    ],
  );

  const onRowMenu = useCallback(
    (event: MouseEvent, torrent: TorrentSummary) => {
      event.preventDefault();
      event.stopPropagation();
      onSelectTorrent(torrent.id);
      setMenu({ x: event.clientX, y: event.clientY, type: "torrent", torrent });
    },
    [onSelectTorrent],
  );

  const containerRef = useRef<HTMLDivElement>(null);
  const tbodyRef = useRef<HTMLTableSectionElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(0);
  const [rowHeight, setRowHeight] = useState(DEFAULT_ROW_HEIGHT);

  useEffect(() => {
    const container = containerRef.current;
    if (!container || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setViewHeight(container.clientHeight));
    observer.observe(container);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => {
    const measured = tbodyRef.current?.querySelector<HTMLElement>("tr.torrent-row")?.offsetHeight;
    if (measured && measured !== rowHeight) setRowHeight(measured);
  });

  const { first, last } = visibleRange(torrents.length, scrollTop, viewHeight, rowHeight);
  const shown = first === 0 && last === torrents.length ? torrents : torrents.slice(first, last);

  const onEmptyMenu = (event: MouseEvent) => {
    event.preventDefault();
    setMenu({ x: event.clientX, y: event.clientY, type: "empty" });
  };

  return (
    <div
      ref={containerRef}
      className="table-container"
      // Takes the focus back from a dialog when the row it was opened from is gone.
      tabIndex={-1}
      onContextMenu={onEmptyMenu}
      onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
    >
      {loading && torrents.length === 0 ? (
        <div className="table-loading" role="status" aria-busy="true">
          <BusyIcon size={24} />
        </div>
      ) : torrents.length === 0 ? (
        <div className="empty-state">
          <Inbox className="empty-state-icon" />
          <div style={{ fontSize: 15, fontWeight: 600, color: "var(--text-primary)" }}>
            {t.noTorrents}
          </div>
          <div style={{ fontSize: 12.5, maxWidth: 360, color: "var(--text-muted)" }}>
            {t.dragDropHint}
          </div>
          <button
            type="button"
            className="btn-primary"
            style={{ marginTop: 8 }}
            onClick={onOpenAddModal}
          >
            <Plus size={14} />
            {t.addTorrent}
          </button>
        </div>
      ) : (
        <table className="torrent-table">
          <thead>
            <tr>
              <th className="col-status-icon" style={{ width: 34 }} />
              <th className="col-name">{t.name}</th>
              <th className="col-size">{t.size}</th>
              <th className="col-status" title={t.status}>
                <span className="th-label">{t.status}</span>
              </th>
              <th className="col-progress">{t.progress}</th>
              <th className="col-down">{t.downSpeed}</th>
              <th className="col-up">{t.upSpeed}</th>
              <th className="col-eta">{t.eta}</th>
              <th className="col-peers">{t.peers}</th>
              <th className="col-ratio">{t.ratio}</th>
              <th className="col-actions" style={{ textAlign: "right" }}>
                {t.actions}
              </th>
            </tr>
          </thead>
          <tbody ref={tbodyRef}>
            <SpacerRow height={first * rowHeight} />
            {shown.map((torrent) => (
              <TorrentRow
                key={torrent.id}
                torrent={torrent}
                selected={torrent.id === selectedTorrentId}
                t={t}
                onSelect={onSelectTorrent}
                onRowMenu={onRowMenu}
                handlers={handlers}
              />
            ))}
            <SpacerRow height={(torrents.length - last) * rowHeight} />
          </tbody>
        </table>
      )}
      {menu && (
        <TorrentContextMenu menu={menu} language={language} onClose={closeMenu} {...handlers} />
      )}
    </div>
  );
}
