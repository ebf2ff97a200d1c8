// Every text the page shows, in English and Spanish, and the helpers that turn numbers into text.

const EN = {
  addTorrent: "Add Torrent",
  resumeAll: "Resume All",
  pauseAll: "Pause All",
  settings: "Settings",
  totalDown: "Total Download Speed",
  totalUp: "Total Upload Speed",
  allTransfers: "All Transfers",
  downloading: "Downloading",
  seeding: "Seeding",
  completed: "Completed",
  paused: "Paused",
  errors: "Errors",
  sessionStats: "Session Stats",
  downloaded: "Downloaded",
  uploaded: "Uploaded",
  name: "Name",
  size: "Size",
  status: "Status",
  progress: "Progress",
  downSpeed: "Down Speed",
  upSpeed: "Up Speed",
  eta: "ETA",
  peers: "Peers",
  ratio: "Ratio",
  actions: "Actions",
  openFolder: "Open Containing Folder",
  delete: "Delete",
  pause: "Pause",
  resume: "Resume",
  noTorrents: "No torrents found",
  dragDropHint:
    "Drag and drop a .torrent file anywhere onto this window, or click below to add a magnet link.",
  addFirst: "Add First Torrent",
  general: "General",
  files: "Files",
  pieces: "Pieces",
  trackers: "Trackers",
  infoHash: "Info Hash",
  savePath: "Save Path",
  transferStats: "Transfer Stats",
  pieceInfo: "Piece Information",
  copyHash: "Copy Info Hash",
  copied: "Copied!",
  piecesMapHint: "Visual map of verified chunks",
  connectingPeers: "Connecting to peers in swarm via DHT, uTP and Trackers...",
  selectAll: "Select All",
  deselectAll: "Deselect All",
  applyFileChanges: "Apply File Selection",
  updatingFiles: "Applying...",
  filesUpdated: "File selection updated",
  selectedCount: "selected",
  editFiles: "Edit Files",
  editFilesTitle: "Edit Files to Download",
  saveFileSelection: "Save Changes",
  splitByFiles: "Split by Files",
  verifiedPiece: "Verified",
  pendingPiece: "Pending",
  activePeersHeader: "Active Swarm Sessions",
  connectingPeersHeader: "Connecting / Handshaking",
  swarmDiscoveryHeader: "Discovered Swarm Candidates",
  addTorrentTitle: "Add Torrent",
  sourceLabel: "Magnet Link or .torrent File",
  sourcePlaceholder: "magnet:?xt=urn:btih:... or select file",
  browse: "Browse",
  startPaused: "Start in paused state",
  savingTo: "Saving to",
  cancel: "Cancel",
  addBtn: "Add Torrent",
  adding: "Adding...",
  settingsTitle: "Settings",
  tabGeneral: "General",
  tabDownloads: "Downloads",
  tabTrackers: "Trackers",
  tabAbout: "About",
  language: "Language / Idioma",
  theme: "Theme",
  themeDark: "Dark",
  themeLight: "Light",
  themeDesc: "Choose your preferred visual theme",
  defaultDownloadDir: "Default Download Directory",
  downLimit: "Download Speed Limit (KB/s)",
  upLimit: "Upload Speed Limit (KB/s)",
  unlimitedHint: "0 = unlimited bandwidth",
  closeToTray: "Minimize to System Tray when closing window",
  notifyFinished: "Send desktop notification when download completes",
  autoSeed: "Automatically seed after download completes",
  aboutVersion: "Zarnowel v0.6",
  aboutAuthor: "Made by the Zarnowel developers",
  aboutCopyright: "© 2026 Zarnowel. All rights reserved.",
  changelog: "Changelog / Release Notes",
  helpTitle: "Help",
  helpDesc: "Report an issue, ask a question, or share suggestions directly with the developer:",
  helpEmailLabel: "Your Email (optional, for replies)",
  helpEmailPlaceholder: "you@example.com",
  helpMessageLabel: "Message",
  helpMessagePlaceholder: "Describe what happened, what you expected, or any suggestion...",
  attachScreenshots: "Attach Images / Screenshots",
  attachedImagesCount: "Attached Images",
  includeLogs: "Include diagnostic logs (runtime telemetry and recent error logs)",
  viewLogsPreview: "Preview Logs",
  sendTicket: "Send Message",
  sendingTicket: "Sending...",
  ticketSentSuccess: "Message sent successfully! We will review it shortly.",
  ticketSendError: "Failed to send message",
  noMessageError: "Please enter a message before sending",
  trackersTitle: "Master Trackers List",
  trackersDesc:
    "Global tracker URLs announced for all torrents and magnet links to maximize peer swarm discovery (one URL per line):",
  trackersPlaceholder: "udp://... or http://...",
  restoreDefaults: "Restore Default List",
  trackersRestored: "Default master trackers restored",
  activeTrackers: "active trackers",
  saveSettings: "Save Settings",
  saving: "Saving...",
  streamVideo: "Play Video",
  playVideoTooltip: "Play selected video in external player",
  playModalTitle: "Video Playback",
  playModalSubtitle: "Select video to play in external player",
  playNow: "Play",
  noVideosFound: "No video files available in this torrent",
  inspectingMetadata: "Inspecting metadata...",
  selectFiles: "Select Files to Download",
  selectedSize: "Selected size",
  noFilesSelectedWarning: "Select at least one file to proceed",
  selectedFilesHeader: "Selected Files",
  excludedFilesHeader: "Excluded Files",
  externalPlayer: "External Video Player",
  externalPlayerDesc:
    "Executable path for video playback (e.g. VLC, MPV). Leave empty for system default.",
  systemDefault: "System default",
  clear: "Clear",
  browsePlayer: "Browse Executable",
  videoProgress: "Progress",
  sequentialDownload: "Sequential downloading",
  sequentialDownloadDesc:
    "Downloads pieces in order from start to end instead of rarest-first, enabling smooth media playback.",
  sequentialDownloadWarn:
    "May reduce overall download speed by overriding rarest-first swarm optimization.",
  prioritizeFirstLastPieces: "Prioritize first and last pieces of media files",
  prioritizeFirstLastPiecesDesc:
    "Downloads container headers and file tail first so media players can initialize video files properly.",
  videoStreamingTip:
    "Video files detected. Sequential download is recommended for smooth playback while downloading.",
  enableSequentialForThis: "Enable sequential download",
  deleteTitle: "Remove Torrent",
  deleteConfirm: "Are you sure you want to remove",
  fromZarnowel: "from Zarnowel?",
  deleteFilesLabel: "Also permanently delete downloaded files from disk",
  removeBtn: "Remove",
  removing: "Removing...",
  dropTitle: "Drop .torrent or magnet here",
  dropSubtitle: "Will automatically download to",
  torrentAdded: "Torrent added to downloads",
  settingsSaved: "Settings saved",
  torrentRemoved: "Torrent removed",
};

export type TextKey = keyof typeof EN;
export type Texts = Record<TextKey, string>;

const ES: Texts = {
  addTorrent: "Añadir Torrent",
  resumeAll: "Reanudar Todo",
  pauseAll: "Pausar Todo",
  settings: "Ajustes",
  totalDown: "Velocidad Total de Descarga",
  totalUp: "Velocidad Total de Subida",
  allTransfers: "Todas las Transferencias",
  downloading: "Descargando",
  seeding: "Sembrando",
  completed: "Completados",
  paused: "Pausados",
  errors: "Errores",
  sessionStats: "Estadísticas de la Sesión",
  downloaded: "Descargado",
  uploaded: "Subido",
  name: "Nombre",
  size: "Tamaño",
  status: "Estado",
  progress: "Progreso",
  downSpeed: "Bajada",
  upSpeed: "Subida",
  eta: "Tiempo",
  peers: "Pares",
  ratio: "Ratio",
  actions: "Acciones",
  openFolder: "Abrir Carpeta Contenedora",
  delete: "Eliminar",
  pause: "Pausar",
  resume: "Reanudar",
  noTorrents: "No se encontraron torrents",
  dragDropHint:
    "Arrastra y suelta un archivo .torrent en cualquier parte de esta ventana, o haz clic abajo para añadir un enlace magnet.",
  addFirst: "Añade tu Primer Torrent",
  general: "General",
  files: "Archivos",
  pieces: "Piezas",
  trackers: "Trackers",
  infoHash: "Info Hash",
  savePath: "Ruta de Guardado",
  transferStats: "Estadísticas de Transferencia",
  pieceInfo: "Información de Piezas",
  copyHash: "Copiar Info Hash",
  copied: "¡Copiado!",
  piecesMapHint: "Mapa visual de los bloques verificados",
  connectingPeers: "Conectando con pares del enjambre vía DHT, uTP y Trackers...",
  selectAll: "Seleccionar Todo",
  deselectAll: "Deseleccionar Todo",
  applyFileChanges: "Aplicar Selección de Archivos",
  updatingFiles: "Aplicando...",
  filesUpdated: "Selección de archivos actualizada",
  selectedCount: "seleccionados",
  editFiles: "Editar Archivos",
  editFilesTitle: "Editar Archivos a Descargar",
  saveFileSelection: "Guardar Cambios",
  splitByFiles: "Dividir por Archivos",
  verifiedPiece: "Verificada",
  pendingPiece: "Pendiente",
  activePeersHeader: "Sesiones Activas del Enjambre",
  connectingPeersHeader: "Conectando / Negociando",
  swarmDiscoveryHeader: "Candidatos Descubiertos del Enjambre",
  addTorrentTitle: "Añadir Torrent",
  sourceLabel: "Enlace Magnet o Archivo .torrent",
  sourcePlaceholder: "magnet:?xt=urn:btih:... o selecciona un archivo",
  browse: "Examinar",
  startPaused: "Iniciar en pausa",
  savingTo: "Guardando en",
  cancel: "Cancelar",
  addBtn: "Añadir Torrent",
  adding: "Añadiendo...",
  settingsTitle: "Ajustes",
  tabGeneral: "Configuración",
  tabDownloads: "Descargas",
  tabTrackers: "Trackers",
  tabAbout: "Acerca de",
  language: "Idioma / Language",
  theme: "Tema",
  themeDark: "Oscuro",
  themeLight: "Claro",
  themeDesc: "Elige el tema visual que prefieras",
  defaultDownloadDir: "Carpeta de Descarga Predeterminada",
  downLimit: "Límite de Velocidad de Descarga (KB/s)",
  upLimit: "Límite de Velocidad de Subida (KB/s)",
  unlimitedHint: "0 = ancho de banda ilimitado",
  closeToTray: "Minimizar a la bandeja del sistema al cerrar la ventana",
  notifyFinished: "Enviar una notificación de escritorio al completar una descarga",
  autoSeed: "Sembrar automáticamente al completar la descarga",
  aboutVersion: "Zarnowel v0.6",
  aboutAuthor: "Hecho por los desarrolladores de Zarnowel",
  aboutCopyright: "© 2026 Zarnowel. Todos los derechos reservados.",
  changelog: "Registro de Cambios / Notas de la Versión",
  helpTitle: "Ayuda",
  helpDesc:
    "Informa de un problema, haz una pregunta o comparte sugerencias directamente con el desarrollador:",
  helpEmailLabel: "Tu Correo (opcional, para respuestas)",
  helpEmailPlaceholder: "tu@ejemplo.com",
  helpMessageLabel: "Mensaje",
  helpMessagePlaceholder: "Describe qué pasó, qué esperabas o cualquier sugerencia...",
  attachScreenshots: "Adjuntar Imágenes / Capturas",
  attachedImagesCount: "Imágenes Adjuntas",
  includeLogs: "Incluir registros de diagnóstico (telemetría de ejecución y errores recientes)",
  viewLogsPreview: "Ver Registros",
  sendTicket: "Enviar Mensaje",
  sendingTicket: "Enviando...",
  ticketSentSuccess: "¡Mensaje enviado con éxito! Lo revisaremos a la brevedad.",
  ticketSendError: "Error al enviar el mensaje",
  noMessageError: "Por favor, escribe un mensaje antes de enviar",
  trackersTitle: "Lista Maestra de Trackers",
  trackersDesc:
    "URLs de trackers globales anunciadas para todos los torrents y enlaces magnet para maximizar el descubrimiento de pares (una URL por línea):",
  trackersPlaceholder: "udp://... o http://...",
  restoreDefaults: "Restaurar Lista Predeterminada",
  trackersRestored: "Lista maestra de trackers restaurada",
  activeTrackers: "trackers activos",
  saveSettings: "Guardar Ajustes",
  saving: "Guardando...",
  streamVideo: "Reproducir Video",
  playVideoTooltip: "Reproduce el video seleccionado en el reproductor externo",
  playModalTitle: "Reproducción de Video",
  playModalSubtitle: "Selecciona el video a reproducir en el reproductor externo",
  playNow: "Reproducir",
  noVideosFound: "No hay archivos de video disponibles en este torrent",
  inspectingMetadata: "Inspeccionando metadatos...",
  selectFiles: "Selecciona los Archivos a Descargar",
  selectedSize: "Tamaño seleccionado",
  noFilesSelectedWarning: "Selecciona al menos un archivo para continuar",
  selectedFilesHeader: "Archivos Seleccionados",
  excludedFilesHeader: "Archivos Excluidos",
  externalPlayer: "Reproductor de Video Externo",
  externalPlayerDesc:
    "Ruta del ejecutable para reproducir video (p. ej. VLC, MPV). Déjalo vacío para usar el predeterminado del sistema.",
  systemDefault: "Predeterminado del sistema",
  clear: "Limpiar",
  browsePlayer: "Buscar Ejecutable",
  videoProgress: "Progreso",
  sequentialDownload: "Descarga secuencial",
  sequentialDownloadDesc:
    "Descarga las piezas en orden de principio a fin en lugar de las más raras primero, para reproducir multimedia sin cortes.",
  sequentialDownloadWarn:
    "Puede reducir la velocidad total de descarga al anular la optimización de piezas más raras primero.",
  prioritizeFirstLastPieces: "Priorizar la primera y la última pieza de los archivos multimedia",
  prioritizeFirstLastPiecesDesc:
    "Descarga primero las cabeceras del contenedor y el final del archivo para que los reproductores puedan abrir los videos correctamente.",
  videoStreamingTip:
    "Se detectaron archivos de video. Se recomienda la descarga secuencial para reproducirlos sin cortes mientras se descargan.",
  enableSequentialForThis: "Activar descarga secuencial",
  deleteTitle: "Eliminar Torrent",
  deleteConfirm: "¿Estás seguro de que deseas eliminar",
  fromZarnowel: "de Zarnowel?",
  deleteFilesLabel: "Borrar también permanentemente los archivos descargados del disco",
  removeBtn: "Eliminar",
  removing: "Eliminando...",
  dropTitle: "Suelta el .torrent o magnet aquí",
  dropSubtitle: "Se descargará automáticamente en",
  torrentAdded: "Torrent agregado a descargas",
  settingsSaved: "Ajustes guardados",
  torrentRemoved: "Torrent eliminado",
};

export const TRANSLATIONS: Readonly<Record<"en" | "es", Texts>> = { en: EN, es: ES };

export function getTranslations(language: string | null | undefined = "en"): Texts {
  if (language === "es") return TRANSLATIONS.es;
  return TRANSLATIONS.en;
}

export const VIDEO_EXTENSIONS: ReadonlySet<string> = new Set([
  "mp4",
  "mkv",
  "avi",
  "mov",
  "wmv",
  "flv",
  "webm",
  "m4v",
  "ts",
  "vob",
  "ogv",
  "3gp",
  "m2ts",
  "mpg",
  "mpeg",
  "divx",
]);

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];

// toFixed rounds the exact binary value and takes the larger neighbour on a tie.
function roundTrimmed(value: number, decimals: number): string {
  const fixed = value.toFixed(decimals);
  if (!fixed.includes(".")) return fixed;
  return fixed.replace(/0+$/, "").replace(/\.$/, "");
}

export function formatBytes(bytes: number | null | undefined, decimals = 1): string {
  if (bytes === null || bytes === undefined || Number.isNaN(bytes) || bytes === 0) return "0 B";
  const index = Math.floor(Math.log(bytes) / Math.log(1024));
  if (!(index >= 0)) return "0 B";
  const unit = Math.min(index, BYTE_UNITS.length - 1);
  const places = decimals < 0 ? 0 : decimals;
  return `${roundTrimmed(bytes / 1024 ** unit, places)} ${BYTE_UNITS[unit]}`;
}

export function formatSpeed(bytesPerSecond: number | null | undefined): string {
  if (bytesPerSecond === null || bytesPerSecond === undefined || !(bytesPerSecond > 0)) {
    return "0 KB/s";
  }
  return `${formatBytes(bytesPerSecond, 1)}/s`;
}

// Ratios of a thousand or more say only that they are that large, so the text never grows past
// the width of "999.99".
export function formatRatio(ratio: number | null | undefined): string {
  if (typeof ratio !== "number" || !Number.isFinite(ratio) || ratio < 0) return "0.00";
  const text = ratio.toFixed(2);
  return text.length > "999.99".length ? "> 999" : text;
}

export function formatPercent(percent: number | null | undefined): string {
  if (typeof percent !== "number" || !Number.isFinite(percent)) return "0.0%";
  return `${percent.toFixed(1)}%`;
}

// A remaining time of a thousand hours (six weeks) or more is no estimate anyone waits for; it is
// shown as that bound, so the text never grows past the width of "999h 59m".
const ETA_HOURS = /^(\d+)h \d+m$/;

export function formatEta(eta: string | null | undefined): string {
  if (eta === null || eta === undefined || eta.trim() === "") return "\u221e";
  const hours = ETA_HOURS.exec(eta);
  if (hours && Number(hours[1]) > 999) return "> 999h";
  return eta;
}

// A peer count of ten thousand or more shows as "10k+", so a count never takes more than four
// characters.
export function formatPeerCount(count: number | null | undefined): string {
  if (typeof count !== "number" || !Number.isFinite(count) || count < 0) return "0";
  return count < 10000 ? String(Math.floor(count)) : "10k+";
}

export function isVideoFile(name: string | null | undefined): boolean {
  if (!name) return false;
  const dot = name.lastIndexOf(".");
  const extension = (dot < 0 ? name : name.slice(dot + 1)).toLowerCase();
  return extension !== "" && VIDEO_EXTENSIONS.has(extension);
}
