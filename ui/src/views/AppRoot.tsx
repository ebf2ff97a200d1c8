import { useCallback, useEffect, useRef, useState, type SetStateAction } from "react";
import { CheckCircle2 } from "lucide-react";
import {
  callHostCommand,
  subscribeHostEvent,
  watchNativeFileDrop,
  type NativeDropEvent,
} from "../host/bridge";
import { getTranslations } from "../texts";
import {
  applyDelete,
  applyPause,
  applyPauseAll,
  applyResume,
  applyResumeAll,
  filterTorrents,
} from "../transfers";
import {
  EMPTY_STATS,
  type AppConfig,
  type GlobalStats,
  type TorrentId,
  type TorrentSummary,
} from "../types";
import { AppHeader } from "./AppHeader";
import { FilterSidebar } from "./FilterSidebar";
import { TorrentTable } from "./TorrentTable";
import { DropOverlay } from "./DropOverlay";
import { DetailPanel } from "./DetailPanel";
import { PlayVideoDialog } from "./PlayVideoDialog";
import { AddTorrentDialog } from "./AddTorrentDialog";
import { SettingsDialog } from "./SettingsDialog";
import { DeleteTorrentDialog } from "./DeleteTorrentDialog";

const TOAST_MS = 3000;

function isAddableText(text: string): boolean {
  return text.startsWith("magnet:") || text.endsWith(".torrent") || text.startsWith("http");
}

function isTorrentFile(file: File): boolean {
  const path = (file as File & { path?: string }).path || file.name;
  return path.toLowerCase().endsWith(".torrent") || file.type.includes("torrent");
}

export function AppRoot() {
  const [stats, setStats] = useState<GlobalStats>(EMPTY_STATS);
  // Until the first list arrives the page knows nothing about the transfers: it must not claim
  // there are none.
  const [listArrived, setListArrived] = useState(false);
  // Text of the statistics event last shown; an event repeating it would show the same rows.
  const shownStatsText = useRef<string | null>(null);
  const changeStats = useCallback((next: SetStateAction<GlobalStats>) => {
    shownStatsText.current = null;
    setStats(next);
  }, []);
  const [appConfig, setAppConfig] = useState<AppConfig | null>(null);
  const [activeFilter, setActiveFilter] = useState<string>("all");
  const [selectedTorrentId, setSelectedTorrentId] = useState<TorrentId | null>(null);
  const [isAddOpen, setIsAddOpen] = useState(false);
  const [addSource, setAddSource] = useState("");
  const [isSettingsOpen, setIsSettingsOpen] = useState(false);
  const [deleteTarget, setDeleteTarget] = useState<TorrentSummary | null>(null);
  const [playTarget, setPlayTarget] = useState<TorrentSummary | null>(null);
  const [isDragOver, setIsDragOver] = useState(false);
  const [toastText, setToastText] = useState<string | null>(null);

  const language = appConfig?.language || "en";
  const t = getTranslations(language);
  const theme = appConfig?.theme || "dark";
  const visibleTorrents = filterTorrents(stats.torrents, activeFilter);

  const showToast = useCallback((text: string) => {
    setToastText(text);
    window.setTimeout(() => setToastText(null), TOAST_MS);
  }, []);

  const reloadStats = useCallback(async () => {
    try {
      changeStats(await callHostCommand<GlobalStats>("get_global_stats"));
    } catch {
      // A failed reload keeps the rows as they are; the next statistics event corrects them.
    }
  }, [changeStats]);

  useEffect(() => {
    (async () => {
      try {
        const config = await callHostCommand<AppConfig>("get_config");
        setAppConfig(config);
        document.documentElement.setAttribute("data-theme", config.theme || "dark");
        changeStats(await callHostCommand<GlobalStats>("get_global_stats"));
        setListArrived(true);
      } catch (error) {
        console.error("Initialization error:", error);
      }
    })();
  }, [changeStats]);

  useEffect(() => {
    let unsubscribe: (() => void) | null = null;
    let active = true;
    subscribeHostEvent<GlobalStats>("torrent://stats", (payload, text) => {
      if (text !== null && text === shownStatsText.current) return;
      setStats(payload);
      setListArrived(true);
      shownStatsText.current = text;
    }).then((stop) => {
      if (active) unsubscribe = stop;
      else stop();
    });
    return () => {
      active = false;
      unsubscribe?.();
    };
  }, []);

  const openAddWithSource = useCallback((source: string) => {
    const trimmed = source.trim();
    if (trimmed === "") return;
    setAddSource(trimmed);
    setIsAddOpen(true);
  }, []);

  useEffect(() => {
    let unsubscribe: (() => void) | null = null;
    let active = true;
    const onEvent = (event: NativeDropEvent) => {
      switch (event.type) {
        case "enter":
        case "over":
          setIsDragOver(true);
          break;
        case "leave":
          setIsDragOver(false);
          break;
        case "drop":
          setIsDragOver(false);
          for (const path of event.paths) {
            if (path.toLowerCase().endsWith(".torrent")) openAddWithSource(path);
          }
          break;
      }
    };
    watchNativeFileDrop(onEvent).then(
      (stop) => {
        if (active) unsubscribe = stop;
        else stop();
      },
      (error) => console.error("Native drag-drop listener could not be registered:", error),
    );
    return () => {
      active = false;
      unsubscribe?.();
    };
  }, [appConfig, openAddWithSource]);

  useEffect(() => {
    let depth = 0;
    const stop = (event: DragEvent) => {
      event.preventDefault();
      event.stopPropagation();
    };
    const onEnter = (event: DragEvent) => {
      stop(event);
      depth += 1;
      if ((event.dataTransfer?.types.length ?? 0) > 0) setIsDragOver(true);
    };
    const onOver = (event: DragEvent) => {
      stop(event);
      if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
    };
    const onLeave = (event: DragEvent) => {
      stop(event);
      depth -= 1;
      if (depth <= 0) {
        depth = 0;
        setIsDragOver(false);
      }
    };
    const onDrop = (event: DragEvent) => {
      stop(event);
      setIsDragOver(false);
      depth = 0;
      const data = event.dataTransfer;
      if (!data) return;
      if (data.files.length > 0) {
        for (const file of Array.from(data.files)) {
          if (isTorrentFile(file)) {
            openAddWithSource((file as File & { path?: string }).path || file.name);
          }
        }
        return;
      }
      const text = data.getData("text/plain") || data.getData("text/uri-list");
      if (text && isAddableText(text)) openAddWithSource(text);
    };
    window.addEventListener("dragenter", onEnter);
    window.addEventListener("dragover", onOver);
    window.addEventListener("dragleave", onLeave);
    window.addEventListener("drop", onDrop);
    return () => {
      window.removeEventListener("dragenter", onEnter);
      window.removeEventListener("dragover", onOver);
      window.removeEventListener("dragleave", onLeave);
      window.removeEventListener("drop", onDrop);
    };
  }, [appConfig, language, openAddWithSource]);

  const onPauseTorrent = useCallback(
    (id: TorrentId) => {
      changeStats((prev) => applyPause(prev, id));
      callHostCommand("pause_torrent", { id }).catch((error) => {
        console.error("Error pausing torrent:", error);
        return reloadStats();
      });
    },
    [changeStats, reloadStats],
  );

  const onResumeTorrent = useCallback(
    (id: TorrentId) => {
      changeStats((prev) => applyResume(prev, id));
      callHostCommand("resume_torrent", { id }).catch((error) => {
        console.error("Error resuming torrent:", error);
        return reloadStats();
      });
    },
    [changeStats, reloadStats],
  );

  const onPauseAll = useCallback(() => {
    changeStats(applyPauseAll);
    callHostCommand("pause_all").catch((error) => {
      console.error("Error pausing all:", error);
      return reloadStats();
    });
  }, [changeStats, reloadStats]);

  const onResumeAll = useCallback(() => {
    changeStats(applyResumeAll);
    callHostCommand("resume_all").catch((error) => {
      console.error("Error resuming all:", error);
      return reloadStats();
    });
  }, [changeStats, reloadStats]);

  const onConfirmDelete = useCallback(
    async (deleteFiles: boolean) => {
      const target = deleteTarget;
      if (!target) return;
      setDeleteTarget(null);
      setSelectedTorrentId((current) => (current === target.id ? null : current));
      showToast(t.torrentRemoved);
      changeStats((prev) => applyDelete(prev, target.id));
      try {
        await callHostCommand("delete_torrent", { id: target.id, deleteFiles });
      } catch (error) {
        console.error("Error deleting torrent:", error);
        await reloadStats();
      }
    },
    [changeStats, deleteTarget, reloadStats, showToast, t],
  );

  const onOpenFolder = useCallback((path: string) => {
    callHostCommand("open_directory", { path }).catch((error) =>
      console.error("Error opening folder:", error),
    );
  }, []);

  const onSelectTorrent = useCallback((id: TorrentId) => {
    setSelectedTorrentId((current) => (current === id ? null : id));
  }, []);

  const onOpenAddModal = useCallback(() => {
    setAddSource("");
    setIsAddOpen(true);
  }, []);

  const onOpenSettings = useCallback(() => setIsSettingsOpen(true), []);

  const onTorrentAdded = useCallback(() => {
    showToast(t.torrentAdded);
    void reloadStats();
  }, [reloadStats, showToast, t]);

  const onConfigSaved = useCallback(
    (config: AppConfig) => {
      setAppConfig(config);
      showToast(getTranslations(config.language || "en").settingsSaved);
    },
    [showToast],
  );

  const onThemeChange = useCallback((nextTheme: string) => {
    setAppConfig((current) => (current ? { ...current, theme: nextTheme } : current));
  }, []);

  return (
    <div className="app-container">
      {isDragOver && (
        <DropOverlay language={language} downloadDir={appConfig?.download_dir ?? null} />
      )}
      <AppHeader
        downloadSpeed={stats.total_download_speed}
        uploadSpeed={stats.total_upload_speed}
        language={language}
        theme={theme}
        onOpenAddModal={onOpenAddModal}
        onPauseAll={onPauseAll}
        onResumeAll={onResumeAll}
        onOpenSettings={onOpenSettings}
      />
      <div className="app-main">
        <FilterSidebar
          currentFilter={activeFilter}
          onSelectFilter={setActiveFilter}
          torrents={stats.torrents}
          language={language}
          loading={!listArrived}
        />
        <main className="content-area">
          <TorrentTable
            torrents={visibleTorrents}
            loading={!listArrived}
            selectedTorrentId={selectedTorrentId}
            language={language}
            onSelectTorrent={onSelectTorrent}
            onPauseTorrent={onPauseTorrent}
            onResumeTorrent={onResumeTorrent}
            onDeleteTorrent={setDeleteTarget}
            onOpenFolder={onOpenFolder}
            onOpenAddModal={onOpenAddModal}
            onResumeAll={onResumeAll}
            onPauseAll={onPauseAll}
            onOpenSettings={onOpenSettings}
            onPlayTorrent={setPlayTarget}
          />
          {selectedTorrentId !== null && (
            <DetailPanel
              torrentId={selectedTorrentId}
              language={language}
              onClose={() => setSelectedTorrentId(null)}
              onOpenFolder={onOpenFolder}
            />
          )}
        </main>
      </div>
      {playTarget && (
        <PlayVideoDialog
          torrentId={playTarget.id}
          torrentName={playTarget.name}
          language={language}
          onClose={() => setPlayTarget(null)}
        />
      )}
      {isAddOpen && (
        <AddTorrentDialog
          initialSource={addSource}
          defaultDownloadDir={appConfig ? appConfig.download_dir : "./downloads"}
          language={language}
          isSequentialGloballyEnabled={appConfig?.sequential_download ?? false}
          onClose={() => {
            setIsAddOpen(false);
            setAddSource("");
          }}
          onTorrentAdded={onTorrentAdded}
        />
      )}
      {isSettingsOpen && (
        <SettingsDialog
          onClose={() => setIsSettingsOpen(false)}
          onConfigSaved={onConfigSaved}
          onThemeChange={onThemeChange}
        />
      )}
      {deleteTarget && (
        <DeleteTorrentDialog
          torrent={deleteTarget}
          language={language}
          onClose={() => setDeleteTarget(null)}
          onConfirm={onConfirmDelete}
        />
      )}
      {toastText !== null && (
        <div className="toast-container">
          <div className="toast">
            <CheckCircle2 size={15} color="var(--accent-primary)" />
            <span dir="auto">{toastText}</span>
          </div>
        </div>
      )}
    </div>
  );
}
