// The page's only way to the host: one script message handler answering with a Promise, and
// one global function through which the host delivers events.

interface HostMessageHandler {
  postMessage(message: HostMessage): Promise<unknown>;
}

type HostMessage =
  | { kind: "invoke"; cmd: string; args: Record<string, unknown> }
  | { kind: "open-dialog"; options: OpenPickerOptions }
  | { kind: "open-url"; url: string };

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zarnowel?: HostMessageHandler } };
    __zarnowelEvent?: (name: string, payloadJsonText: unknown) => void;
  }
}

export type Unsubscribe = () => void;

export interface OpenPickerFilter {
  name: string;
  extensions: string[];
}

export interface OpenPickerOptions {
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: OpenPickerFilter[];
}

export interface DropPosition {
  x: number;
  y: number;
}

export type NativeDropEvent =
  | { type: "enter"; paths: string[]; position: DropPosition }
  | { type: "over"; position: DropPosition }
  | { type: "drop"; paths: string[]; position: DropPosition }
  | { type: "leave" };

// Turns whatever a rejected host call carries into the error text a view can show.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

function hostHandler(): HostMessageHandler {
  const handler = window.webkit?.messageHandlers?.zarnowel;
  if (!handler) throw new Error("The host bridge is not available");
  return handler;
}

async function post(message: HostMessage): Promise<unknown> {
  let reply: unknown;
  try {
    reply = await hostHandler().postMessage(message);
  } catch (error) {
    throw errorText(error);
  }
  if (typeof reply !== "string") return reply ?? null;
  try {
    return JSON.parse(reply);
  } catch {
    throw `The host answered with malformed JSON: ${reply.slice(0, 200)}`;
  }
}

export function callHostCommand<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  return post({ kind: "invoke", cmd, args }) as Promise<T>;
}

export function showOpenPicker(options: OpenPickerOptions): Promise<string | string[] | null> {
  return post({ kind: "open-dialog", options }) as Promise<string | string[] | null>;
}

export async function openExternalLink(url: string): Promise<void> {
  await post({ kind: "open-url", url });
}

// Handlers get the parsed payload and, when the host sent text, that text as it arrived.
type EventHandler = (payload: unknown, payloadText: string | null) => void;

const subscribers = new Map<string, Set<EventHandler>>();

function addSubscriber(name: string, handler: EventHandler): Unsubscribe {
  let set = subscribers.get(name);
  if (!set) {
    set = new Set();
    subscribers.set(name, set);
  }
  set.add(handler);
  return () => {
    subscribers.get(name)?.delete(handler);
  };
}

function deliverHostEvent(name: string, payloadJsonText: unknown): void {
  const set = subscribers.get(name);
  if (!set || set.size === 0) return;
  let payload: unknown = payloadJsonText;
  if (typeof payloadJsonText === "string") {
    try {
      payload = JSON.parse(payloadJsonText);
    } catch (error) {
      console.error(`Dropped host event ${name} with malformed payload:`, error);
      return;
    }
  }
  for (const handler of [...set]) {
    try {
      handler(payload, typeof payloadJsonText === "string" ? payloadJsonText : null);
    } catch (error) {
      console.error(`Handler of host event ${name} failed:`, error);
    }
  }
}

window.__zarnowelEvent = deliverHostEvent;

export async function subscribeHostEvent<T = unknown>(
  name: string,
  handler: (payload: T, payloadText: string | null) => void,
): Promise<Unsubscribe> {
  return addSubscriber(name, handler as EventHandler);
}

interface RawDragPayload {
  paths?: unknown;
  position?: { x?: unknown; y?: unknown };
}

function readPosition(payload: RawDragPayload | null): DropPosition {
  const x = Number(payload?.position?.x ?? 0);
  const y = Number(payload?.position?.y ?? 0);
  return { x: Number.isFinite(x) ? x : 0, y: Number.isFinite(y) ? y : 0 };
}

function readPaths(payload: RawDragPayload | null): string[] {
  const paths = payload?.paths;
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [];
}

export async function watchNativeFileDrop(
  handler: (event: NativeDropEvent) => void,
): Promise<Unsubscribe> {
  const asPayload = (raw: unknown) =>
    raw && typeof raw === "object" ? (raw as RawDragPayload) : null;
  const parts = [
    addSubscriber("drag-enter", (raw) => {
      const p = asPayload(raw);
      handler({ type: "enter", paths: readPaths(p), position: readPosition(p) });
    }),
    addSubscriber("drag-over", (raw) => {
      handler({ type: "over", position: readPosition(asPayload(raw)) });
    }),
    addSubscriber("drag-drop", (raw) => {
      const p = asPayload(raw);
      handler({ type: "drop", paths: readPaths(p), position: readPosition(p) });
    }),
    addSubscriber("drag-leave", () => handler({ type: "leave" })),
  ];
  return () => parts.forEach((unsubscribe) => unsubscribe());
}
