// The file list with tick boxes used by the add dialog and the file-selection dialog.
import { File as FileIcon, Film, Square, SquareCheck } from "lucide-react";
import { formatBytes, isVideoFile, type Texts } from "../texts";
import { selectedSize, totalSize, type SelectableFile } from "./fileSelection";

interface FileChooserProps {
  files: SelectableFile[];
  ticked: number[];
  // The preview's own total when it has one; the sum of the rows otherwise.
  total?: number;
  listMaxHeight: number;
  t: Texts;
  onToggle: (id: number) => void;
  onSelectAll: () => void;
  onDeselectAll: () => void;
}

export function FileChooser({
  files,
  ticked,
  total,
  listMaxHeight,
  t,
  onToggle,
  onSelectAll,
  onDeselectAll,
}: FileChooserProps) {
  const tickedCount = files.filter((file) => ticked.includes(file.id)).length;
  const allTicked = files.every((file) => ticked.includes(file.id));
  const chosenSize = selectedSize(files, ticked);
  return (
    <div className="form-group file-chooser">
      <div className="file-chooser-head">
        <label className="form-label">{t.selectFiles}</label>
        <div className="file-chooser-buttons">
          <button
            type="button"
            className="btn-secondary btn-small"
            disabled={allTicked}
            onClick={onSelectAll}
          >
            <SquareCheck size={12} />
            <span className="btn-text">{t.selectAll}</span>
          </button>
          <button
            type="button"
            className="btn-secondary btn-small"
            disabled={ticked.length === 0}
            onClick={onDeselectAll}
          >
            <Square size={12} />
            <span className="btn-text">{t.deselectAll}</span>
          </button>
        </div>
      </div>
      <div className="file-chooser-list" style={{ maxHeight: listMaxHeight }}>
        {files.map((file) => {
          const on = ticked.includes(file.id);
          const video = isVideoFile(file.filename);
          return (
            <div
              key={file.id}
              className={on ? "file-chooser-row" : "file-chooser-row unticked"}
              data-file-id={file.id}
              onClick={() => onToggle(file.id)}
            >
              <input
                type="checkbox"
                checked={on}
                onChange={() => onToggle(file.id)}
                onClick={(event) => event.stopPropagation()}
              />
              {video ? (
                <Film size={13} className="file-icon video" />
              ) : (
                <FileIcon size={13} className="file-icon" />
              )}
              <span className="file-chooser-name" dir="auto" title={file.filename}>
                {file.filename}
              </span>
              <span className="file-chooser-size">{formatBytes(file.length)}</span>
            </div>
          );
        })}
      </div>
      <div className="file-chooser-summary">
        <span>
          {t.selectedCount}: <b>{tickedCount}</b> / {files.length}
        </span>
        <span>
          {t.selectedSize}:{" "}
          <b className={ticked.length > 0 ? "size-ok" : "size-none"}>{formatBytes(chosenSize)}</b> /{" "}
          {formatBytes(total ?? totalSize(files))}
        </span>
      </div>
      {ticked.length === 0 && (
        <div className="file-chooser-warning">⚠️ {t.noFilesSelectedWarning}</div>
      )}
    </div>
  );
}
