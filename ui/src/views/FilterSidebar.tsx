import {
  AlertCircle,
  CheckCircle2,
  Download,
  Layers,
  PauseCircle,
  Upload,
  type LucideIcon,
} from "lucide-react";
import { getTranslations, type TextKey } from "../texts";
import { countByFilter } from "../transfers";
import type { FilterId, TorrentSummary } from "../types";

export interface FilterSidebarProps {
  currentFilter: string;
  onSelectFilter: (filter: FilterId) => void;
  torrents: TorrentSummary[];
  language: string;
  // The counts stay hidden until the first list has arrived.
  loading?: boolean;
}

const FILTERS: { id: FilterId; label: TextKey; icon: LucideIcon }[] = [
  { id: "all", label: "allTransfers", icon: Layers },
  { id: "downloading", label: "downloading", icon: Download },
  { id: "seeding", label: "seeding", icon: Upload },
  { id: "completed", label: "completed", icon: CheckCircle2 },
  { id: "paused", label: "paused", icon: PauseCircle },
  { id: "error", label: "errors", icon: AlertCircle },
];

export function FilterSidebar({
  currentFilter,
  onSelectFilter,
  torrents,
  language,
  loading = false,
}: FilterSidebarProps) {
  const t = getTranslations(language);
  const counts = countByFilter(torrents);
  return (
    <aside className="sidebar">
      <nav className="sidebar-nav">
        {FILTERS.map(({ id, label, icon: Icon }) => (
          <button
            key={id}
            type="button"
            className={id === currentFilter ? "nav-item active" : "nav-item"}
            data-filter={id}
            title={t[label]}
            onClick={() => onSelectFilter(id)}
          >
            <span className="nav-item-left">
              <Icon size={14} />
              <span className="nav-item-label">{t[label]}</span>
            </span>
            {!loading && <span className="nav-count">{counts[id]}</span>}
          </button>
        ))}
      </nav>
    </aside>
  );
}
