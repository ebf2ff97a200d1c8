// While a dialog is open the rest of the page is inert: nothing outside the dialog takes the focus,
// the pointer or the keyboard. With a dialog opened over another one only the top one is live.
const openDialogs: HTMLElement[] = [];
const madeInert = new Set<Element>();

function update() {
  for (const element of madeInert) element.removeAttribute("inert");
  madeInert.clear();
  const top = openDialogs[openDialogs.length - 1];
  if (top === undefined) return;
  // Everything beside the top dialog and beside each of its ancestors.
  for (let node: Element = top; node.parentElement !== null; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      madeInert.add(sibling);
    }
  }
}

export function openModal(dialog: HTMLElement) {
  openDialogs.push(dialog);
  update();
}

export function closeModal(dialog: HTMLElement) {
  const index = openDialogs.indexOf(dialog);
  if (index >= 0) openDialogs.splice(index, 1);
  update();
}
