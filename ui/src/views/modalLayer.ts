// While a dialog is open the rest of the page is inert: nothing outside the dialog takes the focus,
// the pointer or the keyboard. Dialogs stack in the order they were opened, wherever they sit in
// the page: the last one opened is drawn on top of the others and is the only live one. When it
// closes, the one under it is drawn on top and live again, and the focus goes back to where it was
// when the closed dialog opened.
interface Layer {
  dialog: HTMLElement;
  // Where the focus goes when this dialog closes: the element that had it when the dialog opened,
  // then that element's ancestors, for when the element itself is gone by then (a removed row).
  returnTo: HTMLElement[];
  // The dialog's own layer in the style sheet; a dialog opened later is drawn above it.
  ownZIndex: number;
}

const layers: Layer[] = [];
const madeInert = new Set<Element>();
const openListeners = new Set<() => void>();

function ownZIndex(dialog: HTMLElement): number {
  const value = Number.parseInt(getComputedStyle(dialog).zIndex, 10);
  return Number.isNaN(value) ? 0 : value;
}

function ancestry(element: HTMLElement | null): HTMLElement[] {
  const chain: HTMLElement[] = [];
  for (let node = element; node !== null && node !== document.body; node = node.parentElement) {
    chain.push(node);
  }
  return chain;
}

function update() {
  for (const element of madeInert) element.removeAttribute("inert");
  madeInert.clear();
  let below = Number.NEGATIVE_INFINITY;
  for (const layer of layers) {
    const zIndex = Math.max(layer.ownZIndex, below + 1);
    layer.dialog.style.zIndex = zIndex === layer.ownZIndex ? "" : String(zIndex);
    below = zIndex;
  }
  const top = layers[layers.length - 1];
  if (top === undefined) return;
  // Everything beside the top dialog and beside each of its ancestors.
  for (let node: Element = top.dialog; node.parentElement !== null; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      madeInert.add(sibling);
    }
  }
}

function focusFirst(candidates: HTMLElement[]): boolean {
  for (const element of candidates) {
    if (!element.isConnected) continue;
    element.focus();
    if (document.activeElement === element) return true;
  }
  return false;
}

// `opener` is the element that had the focus before the dialog was shown. A dialog opened while
// nothing had it (a button that went disabled while it was pressed) returns to the dialog under it.
export function openModal(dialog: HTMLElement, opener: HTMLElement | null = null) {
  const from = opener !== null && opener !== document.body ? opener : layers.at(-1)?.dialog;
  layers.push({ dialog, returnTo: ancestry(from ?? null), ownZIndex: ownZIndex(dialog) });
  update();
  for (const listener of [...openListeners]) listener();
}

export function closeModal(dialog: HTMLElement) {
  const index = layers.findIndex((layer) => layer.dialog === dialog);
  if (index < 0) return;
  const [closed] = layers.splice(index, 1);
  dialog.style.zIndex = "";
  update();
  if (index < layers.length) {
    // A dialog under the top one went away (it closed itself); the dialogs opened from it hand
    // the focus back to where it would have gone.
    for (const layer of layers.slice(index)) {
      if (layer.returnTo.length > 0 && dialog.contains(layer.returnTo[0])) {
        layer.returnTo = closed.returnTo;
      }
    }
    return;
  }
  // The dialog leaves the page right after this call, together with whatever else the same change
  // removes (the row it was opened from): the focus is placed once that is done, unless something
  // else took it meanwhile.
  queueMicrotask(() => {
    const active = document.activeElement;
    if (active !== null && active !== document.body && !dialog.contains(active)) return;
    if (!focusFirst(closed.returnTo)) layers.at(-1)?.dialog.focus();
  });
}

// Calls `listener` each time a dialog opens; answers the way to stop.
export function watchModalOpen(listener: () => void): () => void {
  openListeners.add(listener);
  return () => {
    openListeners.delete(listener);
  };
}
