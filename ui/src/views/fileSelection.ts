// Rules shared by the add dialog and the file-selection dialog.
import { isVideoFile } from "../texts";
import type { TorrentMetadataPreview } from "../types";

export interface SelectableFile {
  id: number;
  filename: string;
  length: number;
}

// Toggling removes a ticked id and appends an unticked one, so the list follows ticking order.
export function toggleId(ticked: number[], id: number): number[] {
  return ticked.includes(id) ? ticked.filter((other) => other !== id) : [...ticked, id];
}

export function selectedSize(files: SelectableFile[], ticked: number[]): number {
  return files.reduce((sum, file) => (ticked.includes(file.id) ? sum + file.length : sum), 0);
}

export function totalSize(files: SelectableFile[]): number {
  return files.reduce((sum, file) => sum + file.length, 0);
}

// The starting choice of the file-selection dialog: the included files, or all of them when the
// record reports none included.
export function initialTicked(files: { id: number; included: boolean }[]): number[] {
  const included = files.filter((file) => file.included).map((file) => file.id);
  return included.length > 0 ? included : files.map((file) => file.id);
}

export function canAdd(
  source: string,
  preview: TorrentMetadataPreview | null,
  ticked: number[],
): boolean {
  return source.trim() !== "" && (preview === null || ticked.length > 0);
}

export function showsVideoTip(
  sequentialGloballyEnabled: boolean,
  preview: TorrentMetadataPreview | null,
  ticked: number[],
): boolean {
  if (sequentialGloballyEnabled || preview === null) return false;
  return preview.files.some(
    (file) => ticked.includes(file.id) && (file.is_video || isVideoFile(file.filename)),
  );
}

// A preview together with the trimmed source it was asked for.
export interface PreviewOf {
  source: string;
  preview: TorrentMetadataPreview;
}

// The preview that belongs to the trimmed source now in the field, if there is one.
export function previewFor(
  previewed: PreviewOf | null,
  source: string,
): TorrentMetadataPreview | null {
  return previewed !== null && previewed.source === source ? previewed.preview : null;
}

// Leaving the source field previews only while nothing usable is shown yet.
export function previewsOnBlur(source: string, preview: TorrentMetadataPreview | null): boolean {
  return source.trim() !== "" && (preview === null || preview.info_hash === "");
}

// A failed magnet preview usually means the swarm has not answered yet: that is not an error.
export function showsPreviewError(source: string): boolean {
  return !source.startsWith("magnet:");
}
