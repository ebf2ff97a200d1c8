import { ArrowDown, ArrowUp, Pause, Play, Plus, Settings } from "lucide-react";
import logoDark from "../assets/logo.png";
import logoLight from "../assets/logolight.png";
import { formatSpeed, getTranslations } from "../texts";

export interface AppHeaderProps {
  downloadSpeed: number;
  uploadSpeed: number;
  language: string;
  theme: string;
  onOpenAddModal: () => void;
  onPauseAll: () => void;
  onResumeAll: () => void;
  onOpenSettings: () => void;
}

export function AppHeader({
  downloadSpeed,
  uploadSpeed,
  language,
  theme,
  onOpenAddModal,
  onPauseAll,
  onResumeAll,
  onOpenSettings,
}: AppHeaderProps) {
  const t = getTranslations(language);
  return (
    <header className="app-header">
      <div className="brand-section">
        <img
          className="brand-logo-img"
          src={theme === "light" ? logoLight : logoDark}
          alt="Zarnowel"
        />
      </div>
      <div className="header-actions">
        <div className="global-speeds">
          <span className="speed-item down" title={t.totalDown}>
            <ArrowDown size={13} />
            {formatSpeed(downloadSpeed)}
          </span>
          <span className="speed-item up" title={t.totalUp}>
            <ArrowUp size={13} />
            {formatSpeed(uploadSpeed)}
          </span>
        </div>
        <button type="button" className="btn-primary" title={t.addTorrent} onClick={onOpenAddModal}>
          <Plus size={14} />
          <span>{t.addTorrent}</span>
        </button>
        <button type="button" className="btn-secondary" title={t.resumeAll} onClick={onResumeAll}>
          <Play size={13} />
          <span className="btn-text">{t.resumeAll}</span>
        </button>
        <button type="button" className="btn-secondary" title={t.pauseAll} onClick={onPauseAll}>
          <Pause size={13} />
          <span className="btn-text">{t.pauseAll}</span>
        </button>
        <button type="button" className="btn-icon" title={t.settings} onClick={onOpenSettings}>
          <Settings size={14} />
        </button>
      </div>
    </header>
  );
}
