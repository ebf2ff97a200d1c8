import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import {
  ChevronDown,
  CircleAlert,
  CircleCheck,
  Download,
  ExternalLink,
  File as FileIcon,
  FileUp,
  Film,
  Folder,
  Globe,
  Image as ImageIcon,
  Info,
  LifeBuoy,
  MessageCircle,
  Moon,
  Paperclip,
  RadioTower,
  RotateCcw,
  Save,
  Send,
  SlidersHorizontal,
  Sun,
  X,
} from "lucide-react";
import logoDark from "../assets/logo.png";
import logoLight from "../assets/logolight.png";
import { callHostCommand, errorText, openExternalLink, showOpenPicker } from "../host/bridge";
import { getTranslations, type Texts } from "../texts";
import type { AppConfig } from "../types";
import { authorName, profileLinks, RELEASE_NOTES, type ProfileLink } from "./aboutInfo";
import { BusyIcon, DialogHeader, ModalOverlay } from "./dialogParts";
import { baseName, limitText, mergePaths, parseLimit, trackerLines } from "./settingsRules";

export interface SettingsDialogProps {
  onClose: () => void;
  onConfigSaved: (config: AppConfig) => void;
  onThemeChange: (theme: string) => void;
}

type SettingsTab = "general" | "downloads" | "trackers" | "help" | "about";

const NOTICE_MS = 3000;
const TICKET_SUCCESS_MS = 6000;
const PLAYER_FILTER = { name: "Executable", extensions: ["exe", "app", "sh", "*"] };
const IMAGE_FILTER = { name: "Images", extensions: ["png", "jpg", "jpeg", "webp", "bmp"] };

function setDocumentTheme(theme: string) {
  document.documentElement.setAttribute("data-theme", theme);
}

export function SettingsDialog({ onClose, onConfigSaved, onThemeChange }: SettingsDialogProps) {
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [tab, setTab] = useState<SettingsTab>("general");
  const [downLimit, setDownLimit] = useState("0");
  const [upLimit, setUpLimit] = useState("0");
  const [language, setLanguage] = useState("en");
  const [theme, setTheme] = useState("dark");
  const [playerPath, setPlayerPath] = useState("");
  const [sequential, setSequential] = useState(false);
  const [prioritize, setPrioritize] = useState(false);
  const [trackerText, setTrackerText] = useState("");
  const [loadedTrackerText, setLoadedTrackerText] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [changelogOpen, setChangelogOpen] = useState(false);
  const [email, setEmail] = useState("");
  const [message, setMessage] = useState("");
  const [includeLogs, setIncludeLogs] = useState(true);
  const [images, setImages] = useState<string[]>([]);
  const [sending, setSending] = useState(false);
  const [ticketSuccess, setTicketSuccess] = useState<string | null>(null);
  const [ticketError, setTicketError] = useState<string | null>(null);
  const timers = useRef<number[]>([]);
  const mounted = useRef(true);

  const t = getTranslations(language);

  useEffect(() => {
    mounted.current = true;
    let current = true;
    Promise.all([
      callHostCommand<AppConfig>("get_config"),
      callHostCommand<string[]>("get_trackers"),
    ]).then(
      ([loaded, trackers]) => {
        if (!current) return;
        setConfig(loaded);
        setDownLimit(limitText(loaded.download_limit_kbps));
        setUpLimit(limitText(loaded.upload_limit_kbps));
        setLanguage(loaded.language || "en");
        setTheme(loaded.theme || "dark");
        setPlayerPath(loaded.external_player_path ?? "");
        setSequential(loaded.sequential_download ?? false);
        setPrioritize(loaded.prioritize_first_last_pieces ?? false);
        const text = trackers.join("\n");
        setTrackerText(text);
        setLoadedTrackerText(text);
      },
      (failure) => console.error("Error fetching settings/trackers:", failure),
    );
    return () => {
      current = false;
      mounted.current = false;
      timers.current.forEach((timer) => window.clearTimeout(timer));
    };
  }, []);

  const later = (action: () => void, ms: number) => {
    timers.current.push(window.setTimeout(action, ms));
  };

  const save = async (event: FormEvent) => {
    event.preventDefault();
    if (config === null) return;
    setSaving(true);
    setError(null);
    const record: AppConfig = {
      ...config,
      download_limit_kbps: parseLimit(downLimit),
      upload_limit_kbps: parseLimit(upLimit),
      language,
      theme,
      external_player_path: playerPath.trim() === "" ? null : playerPath.trim(),
      sequential_download: sequential,
      prioritize_first_last_pieces: prioritize,
    };
    const requests: Promise<unknown>[] = [callHostCommand("update_config", { config: record })];
    if (trackerText !== loadedTrackerText) {
      requests.push(callHostCommand("save_trackers", { trackers: trackerLines(trackerText) }));
    }
    try {
      await Promise.all(requests);
    } catch (failure) {
      if (mounted.current) {
        setError(errorText(failure));
        setSaving(false);
      }
      return;
    }
    setDocumentTheme(theme);
    onConfigSaved(record);
    if (mounted.current) onClose();
  };

  const changeTheme = (next: string) => {
    if (next === theme) return;
    setTheme(next);
    setDocumentTheme(next);
    setConfig((current) => (current ? { ...current, theme: next } : current));
    onThemeChange(next);
    (async () => {
      const hostConfig = await callHostCommand<AppConfig>("get_config");
      await callHostCommand("update_config", { config: { ...hostConfig, theme: next } });
    })().catch((failure) => console.error("Failed to auto-save theme:", failure));
  };

  const resetTrackers = async () => {
    try {
      const restored = await callHostCommand<string[]>("reset_trackers");
      if (!mounted.current) return;
      const text = restored.join("\n");
      setTrackerText(text);
      setLoadedTrackerText(text);
      setNotice(t.trackersRestored);
      later(() => setNotice(null), NOTICE_MS);
    } catch (failure) {
      if (mounted.current) setError(`Failed to reset trackers: ${errorText(failure)}`);
    }
  };

  const pickFolder = async () => {
    if (config === null) return;
    try {
      const picked = await showOpenPicker({
        directory: true,
        multiple: false,
        defaultPath: config.download_dir,
      });
      if (typeof picked === "string") {
        setConfig((current) => (current ? { ...current, download_dir: picked } : current));
      }
    } catch (failure) {
      setError(`Failed to open folder selector: ${errorText(failure)}`);
    }
  };

  const pickPlayer = async () => {
    try {
      const picked = await showOpenPicker({ multiple: false, filters: [PLAYER_FILTER] });
      if (typeof picked === "string") setPlayerPath(picked);
    } catch (failure) {
      setError(`Failed to open player selector: ${errorText(failure)}`);
    }
  };

  const pickImages = async () => {
    try {
      const picked = await showOpenPicker({ multiple: true, filters: [IMAGE_FILTER] });
      setImages((current) => mergePaths(current, picked));
    } catch (failure) {
      console.error("Error selecting images:", failure);
    }
  };

  const sendTicket = async () => {
    const text = message.trim();
    if (text === "") {
      setTicketError(t.noMessageError);
      return;
    }
    setSending(true);
    setTicketError(null);
    setTicketSuccess(null);
    let logs: string | null = null;
    if (includeLogs) {
      try {
        logs = await callHostCommand<string>("get_diagnostic_logs");
      } catch (failure) {
        console.error("Failed to retrieve logs:", failure);
      }
    }
    try {
      await callHostCommand("send_support_ticket", {
        message: text,
        userEmail: email.trim() === "" ? null : email.trim(),
        includeLogs,
        logs,
        imagePaths: images,
      });
      setTicketSuccess(t.ticketSentSuccess);
      later(() => setTicketSuccess(null), TICKET_SUCCESS_MS);
      setMessage("");
      setImages([]);
    } catch (failure) {
      console.error("Error sending support ticket:", failure);
      setTicketError(errorText(failure));
    } finally {
      setSending(false);
    }
  };

  const openLink = (url: string) => {
    openExternalLink(url).catch((failure) => {
      console.warn("Opening the link through the desktop failed:", failure);
      window.open(url, "_blank");
    });
  };

  if (config === null) {
    return (
      <ModalOverlay onClose={onClose}>
        <div className="modal-dialog settings-loading">
          <BusyIcon size={24} />
          <span>Loading preferences...</span>
        </div>
      </ModalOverlay>
    );
  }

  const navItems: { id: SettingsTab; icon: ReactNode; label: string }[] = [
    { id: "general", icon: <SlidersHorizontal size={14} />, label: t.tabGeneral },
    { id: "downloads", icon: <Download size={14} />, label: t.tabDownloads },
    { id: "trackers", icon: <RadioTower size={14} />, label: t.tabTrackers },
    { id: "help", icon: <LifeBuoy size={14} />, label: t.helpTitle },
    { id: "about", icon: <Info size={14} />, label: t.tabAbout },
  ];

  return (
    <ModalOverlay onClose={onClose}>
      <div className="modal-dialog settings-dialog">
        {/* The dialog's own rules judge the fields: the browser's checks would block Save on a
            fractional or negative limit and on a reply address without a domain. */}
        <form className="settings-form" noValidate onSubmit={save}>
          <DialogHeader title={t.settingsTitle} onClose={onClose} />
          <div className="settings-layout">
            <nav className="settings-sidebar">
              {navItems.map((item) => (
                <button
                  key={item.id}
                  type="button"
                  className={tab === item.id ? "settings-nav-btn active" : "settings-nav-btn"}
                  data-tab={item.id}
                  onClick={() => setTab(item.id)}
                >
                  {item.icon}
                  {item.label}
                </button>
              ))}
            </nav>
            <div className="settings-content">
              {error !== null && (
                <div className="dialog-error-box settings-message" role="alert">
                  {error}
                </div>
              )}
              {notice !== null && (
                <div className="dialog-notice-box settings-message">{notice}</div>
              )}
              {tab === "general" && (
                <div className="settings-tab-panel" data-panel="general">
                  <div className="settings-two-columns">
                    <div className="form-group">
                      <label className="form-label label-with-icon" htmlFor="settings-language">
                        <Globe size={12} />
                        {t.language}
                      </label>
                      <select
                        id="settings-language"
                        value={language}
                        onChange={(event) => setLanguage(event.target.value)}
                      >
                        <option value="en">English</option>
                        <option value="es">Español</option>
                      </select>
                    </div>
                    <div className="form-group">
                      <span className="form-label label-with-icon">
                        {theme === "light" ? <Sun size={12} /> : <Moon size={12} />}
                        {t.theme}
                      </span>
                      <div className="theme-toggle-group">
                        <button
                          type="button"
                          className={
                            theme === "dark" ? "theme-toggle-btn active" : "theme-toggle-btn"
                          }
                          data-theme-choice="dark"
                          onClick={() => changeTheme("dark")}
                        >
                          <Moon size={13} />
                          {t.themeDark}
                        </button>
                        <button
                          type="button"
                          className={
                            theme === "light" ? "theme-toggle-btn active" : "theme-toggle-btn"
                          }
                          data-theme-choice="light"
                          onClick={() => changeTheme("light")}
                        >
                          <Sun size={13} />
                          {t.themeLight}
                        </button>
                      </div>
                    </div>
                  </div>
                  <div className="settings-section-divider" />
                  <ConfigCheckbox
                    label={t.closeToTray}
                    checked={config.close_to_tray}
                    onChange={(on) => setConfig({ ...config, close_to_tray: on })}
                  />
                  <ConfigCheckbox
                    label={t.notifyFinished}
                    checked={config.notify_on_finished}
                    onChange={(on) => setConfig({ ...config, notify_on_finished: on })}
                  />
                  <ConfigCheckbox
                    label={t.autoSeed}
                    checked={config.auto_start_seeding}
                    onChange={(on) => setConfig({ ...config, auto_start_seeding: on })}
                  />
                </div>
              )}
              {tab === "downloads" && (
                <div className="settings-tab-panel" data-panel="downloads">
                  <div className="form-group">
                    <label className="form-label" htmlFor="settings-download-dir">
                      {t.defaultDownloadDir}
                    </label>
                    <div className="source-row">
                      <input
                        id="settings-download-dir"
                        type="text"
                        className="mono-input"
                        spellCheck={false}
                        value={config.download_dir}
                        onChange={(event) =>
                          setConfig({ ...config, download_dir: event.target.value })
                        }
                      />
                      <button
                        type="button"
                        className="btn-secondary"
                        title={t.browse}
                        data-action="browse-folder"
                        onClick={() => void pickFolder()}
                      >
                        <Folder size={13} />
                        <span className="btn-text">{t.browse}</span>
                      </button>
                    </div>
                  </div>
                  <div className="settings-section-divider" />
                  <div className="settings-two-columns">
                    <LimitField
                      id="settings-down-limit"
                      label={t.downLimit}
                      hint={t.unlimitedHint}
                      value={downLimit}
                      onChange={setDownLimit}
                    />
                    <LimitField
                      id="settings-up-limit"
                      label={t.upLimit}
                      hint={t.unlimitedHint}
                      value={upLimit}
                      onChange={setUpLimit}
                    />
                  </div>
                  <div className="settings-section-divider" />
                  <div className="form-group">
                    <label className="form-label label-with-icon" htmlFor="settings-player">
                      <Film size={12} />
                      {t.externalPlayer}
                    </label>
                    <div className="source-row">
                      <input
                        id="settings-player"
                        type="text"
                        className="mono-input small"
                        spellCheck={false}
                        placeholder={t.systemDefault}
                        value={playerPath}
                        onChange={(event) => setPlayerPath(event.target.value)}
                      />
                      <button
                        type="button"
                        className="btn-secondary"
                        title={t.browsePlayer}
                        data-action="browse-player"
                        onClick={() => void pickPlayer()}
                      >
                        <FileUp size={13} />
                        <span className="btn-text">{t.browse}</span>
                      </button>
                      {playerPath !== "" && (
                        <button
                          type="button"
                          className="btn-secondary"
                          title={t.clear}
                          data-action="clear-player"
                          onClick={() => setPlayerPath("")}
                        >
                          <X size={13} />
                          <span className="btn-text">{t.clear}</span>
                        </button>
                      )}
                    </div>
                    <span className="field-hint">{t.externalPlayerDesc}</span>
                  </div>
                  <div className="settings-section-divider" />
                  <label className="checkbox-label top-aligned" data-option="sequential">
                    <input
                      type="checkbox"
                      checked={sequential}
                      onChange={(event) => {
                        setSequential(event.target.checked);
                        setPrioritize(event.target.checked);
                      }}
                    />
                    <span className="option-text">
                      <span className="option-title">{t.sequentialDownload}</span>
                      <span className="option-desc">{t.sequentialDownloadDesc}</span>
                      <span className="option-warn">⚠️ {t.sequentialDownloadWarn}</span>
                    </span>
                  </label>
                  <label
                    className={
                      sequential
                        ? "checkbox-label top-aligned"
                        : "checkbox-label top-aligned disabled"
                    }
                    data-option="prioritize"
                  >
                    <input
                      type="checkbox"
                      disabled={!sequential}
                      checked={sequential && prioritize}
                      onChange={(event) => setPrioritize(event.target.checked)}
                    />
                    <span className="option-text">
                      <span className="option-title">{t.prioritizeFirstLastPieces}</span>
                      <span className="option-desc">{t.prioritizeFirstLastPiecesDesc}</span>
                    </span>
                  </label>
                </div>
              )}
              {tab === "trackers" && (
                <div className="settings-tab-panel trackers-panel" data-panel="trackers">
                  <div className="trackers-header-row">
                    <div className="trackers-title-block">
                      <span className="form-label">
                        {t.trackersTitle}{" "}
                        <span className="trackers-count-badge">
                          {trackerLines(trackerText).length} {t.activeTrackers}
                        </span>
                      </span>
                      <span className="field-hint">{t.trackersDesc}</span>
                    </div>
                    <button
                      type="button"
                      className="btn-secondary btn-small"
                      data-action="restore-trackers"
                      onClick={() => void resetTrackers()}
                    >
                      <RotateCcw size={12} />
                      <span className="btn-text">{t.restoreDefaults}</span>
                    </button>
                  </div>
                  <textarea
                    className="trackers-textarea"
                    spellCheck={false}
                    placeholder={t.trackersPlaceholder}
                    value={trackerText}
                    onChange={(event) => setTrackerText(event.target.value)}
                  />
                </div>
              )}
              {tab === "help" && (
                <div className="settings-tab-panel help-tab-panel" data-panel="help">
                  <p className="help-header-desc">{t.helpDesc}</p>
                  {ticketSuccess !== null && (
                    <div className="help-alert success">
                      <CircleCheck size={14} />
                      {ticketSuccess}
                    </div>
                  )}
                  {ticketError !== null && (
                    <div className="help-alert error" role="alert">
                      <CircleAlert size={14} />
                      {ticketError}
                    </div>
                  )}
                  <div className="form-group">
                    <label className="form-label" htmlFor="help-email">
                      {t.helpEmailLabel}
                    </label>
                    <input
                      id="help-email"
                      type="email"
                      className="help-email-input"
                      placeholder={t.helpEmailPlaceholder}
                      value={email}
                      onChange={(event) => setEmail(event.target.value)}
                    />
                  </div>
                  <div className="form-group help-message-group">
                    <label className="form-label" htmlFor="help-message">
                      {t.helpMessageLabel}
                    </label>
                    <textarea
                      id="help-message"
                      className="help-textarea"
                      rows={5}
                      placeholder={t.helpMessagePlaceholder}
                      value={message}
                      onChange={(event) => setMessage(event.target.value)}
                    />
                  </div>
                  <div className="help-actions-row">
                    <button
                      type="button"
                      className="btn-secondary help-attach-btn"
                      title={t.attachScreenshots}
                      onClick={() => void pickImages()}
                    >
                      <Paperclip size={13} />
                      <span className="btn-text">{t.attachScreenshots}</span>
                    </button>
                    <label className="checkbox-label help-logs-checkbox">
                      <input
                        type="checkbox"
                        checked={includeLogs}
                        onChange={(event) => setIncludeLogs(event.target.checked)}
                      />
                      {t.includeLogs}
                    </label>
                  </div>
                  {(includeLogs || images.length > 0) && (
                    <div className="attached-items-container">
                      {includeLogs && (
                        <span className="attached-item-chip log-chip" title="zarnowel.log">
                          <FileIcon size={12} />
                          <span className="attached-item-name">zarnowel.log</span>
                        </span>
                      )}
                      {images.map((path) => (
                        <span className="attached-item-chip" key={path} title={path}>
                          <ImageIcon size={12} />
                          <span className="attached-item-name" dir="auto">
                            {baseName(path)}
                          </span>
                          <button
                            type="button"
                            className="attached-item-remove"
                            title="Remove"
                            onClick={() =>
                              setImages((current) => current.filter((other) => other !== path))
                            }
                          >
                            <X size={11} />
                          </button>
                        </span>
                      ))}
                    </div>
                  )}
                  <div className="help-footer-row">
                    <button
                      type="button"
                      className="btn-primary help-send-btn"
                      disabled={sending || message.trim() === ""}
                      onClick={() => void sendTicket()}
                    >
                      {sending ? <BusyIcon size={13} /> : <Send size={13} />}
                      {sending ? t.sendingTicket : t.sendTicket}
                    </button>
                  </div>
                </div>
              )}
              {tab === "about" && (
                <AboutPanel
                  t={t}
                  language={language}
                  theme={theme}
                  changelogOpen={changelogOpen}
                  onToggleChangelog={() => setChangelogOpen((open) => !open)}
                  onOpenLink={openLink}
                />
              )}
            </div>
          </div>
          <div className="modal-footer">
            <button type="button" className="btn-secondary" disabled={saving} onClick={onClose}>
              {t.cancel}
            </button>
            <button type="submit" className="btn-primary" disabled={saving}>
              {saving ? <BusyIcon /> : <Save size={14} />}
              {saving ? t.saving : t.saveSettings}
            </button>
          </div>
        </form>
      </div>
    </ModalOverlay>
  );
}

function ConfigCheckbox({
  label,
  checked,
  onChange,
}: {
  label: string;
  checked: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <label className="checkbox-label">
      <input
        type="checkbox"
        checked={checked}
        onChange={(event) => onChange(event.target.checked)}
      />
      {label}
    </label>
  );
}

function LimitField({
  id,
  label,
  hint,
  value,
  onChange,
}: {
  id: string;
  label: string;
  hint: string;
  value: string;
  onChange: (text: string) => void;
}) {
  return (
    <div className="form-group">
      <label className="form-label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        type="number"
        min="0"
        step="any"
        className="mono-input"
        placeholder="0 (Unlimited)"
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
      <span className="field-hint">{hint}</span>
    </div>
  );
}

function LinkGlyph({ glyph }: { glyph: ProfileLink["glyph"] }) {
  return glyph === "globe" ? <Globe size={15} /> : <MessageCircle size={15} />;
}

function AboutPanel({
  t,
  language,
  theme,
  changelogOpen,
  onToggleChangelog,
  onOpenLink,
}: {
  t: Texts;
  language: string;
  theme: string;
  changelogOpen: boolean;
  onToggleChangelog: () => void;
  onOpenLink: (url: string) => void;
}) {
  return (
    <div className="settings-tab-panel about-panel" data-panel="about">
      <div className="about-header">
        <img
          className="about-logo-img"
          src={theme === "light" ? logoLight : logoDark}
          alt="Zarnowel"
        />
        <span className="about-version-badge">v0.6</span>
      </div>
      <div className="about-card">
        <div className="about-author-line">
          <span className="about-author-name">{authorName(language)}</span>
        </div>
        <div className="about-card-buttons">
          {profileLinks(language).map((link) => (
            <button
              key={link.url}
              type="button"
              className="about-link-btn"
              title={link.url}
              onClick={() => onOpenLink(link.url)}
            >
              <span className="about-link-label">
                <LinkGlyph glyph={link.glyph} />
                {link.label}
              </span>
              <ExternalLink size={12} className="about-link-ext" />
            </button>
          ))}
        </div>
        <span className="about-copyright">{t.aboutCopyright}</span>
      </div>
      <div className="changelog-container">
        <button type="button" className="changelog-toggle-btn" onClick={onToggleChangelog}>
          {t.changelog}
          <ChevronDown
            size={14}
            className={changelogOpen ? "changelog-chevron rotated" : "changelog-chevron"}
          />
        </button>
        {changelogOpen && (
          <div className="changelog-content">
            {RELEASE_NOTES.map((note, index) => (
              <div className="changelog-version-block" key={note.version}>
                <div className="changelog-version-header">
                  <span
                    className={
                      index === 0 ? "changelog-version-tag current" : "changelog-version-tag"
                    }
                  >
                    {note.version}
                  </span>
                  {index === 0 && <span className="changelog-version-date">Latest</span>}
                </div>
                <ul className="changelog-list">
                  {note.entries.map((entry, entryIndex) => (
                    <li key={entryIndex}>{entry}</li>
                  ))}
                </ul>
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
