import { CloudDownload } from "lucide-react";
import { getTranslations } from "../texts";

interface DropOverlayProps {
  language: string;
  downloadDir: string | null;
}

export function DropOverlay({ language, downloadDir }: DropOverlayProps) {
  const t = getTranslations(language);
  return (
    <div className="drop-overlay">
      <CloudDownload className="drop-overlay-icon" />
      <div className="drop-overlay-text">{t.dropTitle}</div>
      <div className="drop-overlay-sub">
        {t.dropSubtitle} {downloadDir ?? "configured folder"}
      </div>
    </div>
  );
}
