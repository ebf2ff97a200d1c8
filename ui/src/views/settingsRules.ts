// Pure rules of the settings dialog: speed-limit texts and the master tracker text.

// Reads the leading base-10 digits the way the limit fields are meant: a fraction is cut off,
// and an empty field or a value of 0 or less means unlimited (null).
export function parseLimit(text: string): number | null {
  const value = Number.parseInt(text, 10);
  if (Number.isNaN(value) || value <= 0) return null;
  return value;
}

export function limitText(limit: number | null | undefined): string {
  return typeof limit === "number" && limit !== 0 ? String(limit) : "0";
}

// The tracker addresses a tracker text stands for: trimmed lines, without blank and "#" lines.
export function trackerLines(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "" && !line.startsWith("#"));
}

// Adds picked paths after the existing ones, leaving out paths already listed.
export function mergePaths(existing: string[], picked: string | string[] | null): string[] {
  if (picked === null) return existing;
  const merged = [...existing];
  for (const path of Array.isArray(picked) ? picked : [picked]) {
    if (!merged.includes(path)) merged.push(path);
  }
  return merged;
}

export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const name = path.slice(cut + 1);
  return name === "" ? "image" : name;
}
