import type { AppConfig } from "../types";

export interface SettingsDialogProps {
  onClose: () => void;
  onConfigSaved: (config: AppConfig) => void;
  onThemeChange: (theme: string) => void;
}

export function SettingsDialog({ onClose }: SettingsDialogProps) {
  return <div className="modal-overlay" onClick={onClose} />;
}
