import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { FolderOpen, Film, Pause, Play, Plus, Settings, Trash2 } from "lucide-react";
import { getTranslations } from "../texts";
import type { TorrentId, TorrentSummary } from "../types";
import { watchModalOpen } from "./modalLayer";

export type ContextMenuState =
  | { x: number; y: number; type: "torrent"; torrent: TorrentSummary }
  | { x: number; y: number; type: "empty" };

export interface TorrentActionHandlers {
  onPauseTorrent: (id: TorrentId) => void;
  onResumeTorrent: (id: TorrentId) => void;
  onDeleteTorrent: (torrent: TorrentSummary) => void;
  onOpenFolder: (path: string) => void;
  onOpenAddModal: () => void;
  onResumeAll: () => void;
  onPauseAll: () => void;
  onOpenSettings: () => void;
  onPlayTorrent: (torrent: TorrentSummary) => void;
}

export interface TorrentContextMenuProps extends TorrentActionHandlers {
  menu: ContextMenuState;
  language: string;
  onClose: () => void;
}

export const MENU_WIDTH = 190;
export const MENU_MARGIN = 10;
export const ROW_MENU_HEIGHT = 140;
export const EMPTY_MENU_HEIGHT = 170;

// Keeps the menu inside the window; when the window is too small the top-left margin wins.
export function placeMenu(
  x: number,
  y: number,
  type: ContextMenuState["type"],
  innerWidth: number,
  innerHeight: number,
): { left: number; top: number } {
  const height = type === "torrent" ? ROW_MENU_HEIGHT : EMPTY_MENU_HEIGHT;
  const left = Math.max(MENU_MARGIN, Math.min(x, innerWidth - MENU_WIDTH - MENU_MARGIN));
  const top = Math.max(MENU_MARGIN, Math.min(y, innerHeight - height - MENU_MARGIN));
  return { left, top };
}

export function TorrentContextMenu(props: TorrentContextMenuProps) {
  const { menu, language, onClose } = props;
  const t = getTranslations(language);
  const ref = useRef<HTMLDivElement>(null);
  // What had the focus when the menu was opened: the row (or the table) the user came from. A
  // chosen item gives the focus back to it, so a dialog the item opens returns there too; when the
  // row is gone by then (removed elsewhere), to the table, as after removing a row.
  const origin = useRef<HTMLElement | null>(null);
  const originTable = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const active = document.activeElement;
    origin.current = active instanceof HTMLElement && active !== document.body ? active : null;
    originTable.current = origin.current?.closest<HTMLElement>(".table-container") ?? null;
  }, [menu]);

  // A dialog opened while the menu is shown (a dropped file) goes over the page: the menu would
  // stay drawn over the dialog without taking the pointer.
  useEffect(() => watchModalOpen(onClose), [onClose]);

  useEffect(() => {
    const onMouseDown = (event: MouseEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) onClose();
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("mousedown", onMouseDown);
    window.addEventListener("keydown", onKeyDown);
    return () => {
      window.removeEventListener("mousedown", onMouseDown);
      window.removeEventListener("keydown", onKeyDown);
    };
  }, [onClose]);

  const { left, top } = placeMenu(menu.x, menu.y, menu.type, window.innerWidth, window.innerHeight);

  const item = (
    key: string,
    icon: ReactNode,
    label: string,
    action: () => void,
    danger = false,
  ) => (
    <button
      key={key}
      type="button"
      className={danger ? "context-menu-item danger" : "context-menu-item"}
      onClick={() => {
        const back = origin.current?.isConnected ? origin.current : originTable.current;
        back?.focus();
        action();
        onClose();
      }}
    >
      {icon}
      <span>{label}</span>
    </button>
  );

  let items: ReactNode[];
  if (menu.type === "torrent") {
    const torrent = menu.torrent;
    items = [
      torrent.state === "paused"
        ? item("resume", <Play size={13} className="menu-icon" />, t.resume, () =>
            props.onResumeTorrent(torrent.id),
          )
        : item("pause", <Pause size={13} className="menu-icon" />, t.pause, () =>
            props.onPauseTorrent(torrent.id),
          ),
      torrent.has_video
        ? item(
            "play",
            <Film size={13} className="menu-icon" color="var(--accent-primary)" />,
            t.streamVideo,
            () => props.onPlayTorrent(torrent),
          )
        : null,
      item("folder", <FolderOpen size={13} className="menu-icon" />, t.openFolder, () =>
        props.onOpenFolder(torrent.save_path),
      ),
      <div key="divider" className="context-menu-divider" />,
      item(
        "delete",
        <Trash2 size={13} className="menu-icon" />,
        t.delete,
        () => props.onDeleteTorrent(torrent),
        true,
      ),
    ];
  } else {
    items = [
      item("add", <Plus size={13} className="menu-icon" />, t.addTorrent, props.onOpenAddModal),
      <div key="divider-1" className="context-menu-divider" />,
      item("resume-all", <Play size={13} className="menu-icon" />, t.resumeAll, props.onResumeAll),
      item("pause-all", <Pause size={13} className="menu-icon" />, t.pauseAll, props.onPauseAll),
      <div key="divider-2" className="context-menu-divider" />,
      item(
        "settings",
        <Settings size={13} className="menu-icon" />,
        t.settings,
        props.onOpenSettings,
      ),
    ];
  }

  // Rendered into the body so that no containing element can shift its window coordinates.
  return createPortal(
    <div
      ref={ref}
      className="custom-context-menu"
      style={{ left, top }}
      onClick={(event) => event.stopPropagation()}
      onContextMenu={(event) => {
        event.preventDefault();
        event.stopPropagation();
      }}
    >
      {items}
    </div>,
    document.body,
  );
}
