// Building blocks shared by the dialogs: the dimmed backdrop, the title bar, the error box and the
// busy icon.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { LoaderCircle, X } from "lucide-react";
import { closeModal, openModal } from "./modalLayer";

interface ModalOverlayProps {
  onClose: () => void;
  children: ReactNode;
}

// Closes on a click that both starts and ends on the backdrop itself, so a text selection
// dragged out of the dialog does not throw the dialog away. While it is shown the rest of the page
// is inert and a dialog opened after it is drawn over it; the focus goes into the dialog when it
// opens (unless a field of the dialog took it already) and back to where it was when it closes.
export function ModalOverlay({ onClose, children }: ModalOverlayProps) {
  const pressedOnBackdrop = useRef(false);
  const overlay = useRef<HTMLDivElement>(null);
  const [opener] = useState(() =>
    document.activeElement instanceof HTMLElement ? document.activeElement : null,
  );
  useLayoutEffect(() => {
    const element = overlay.current;
    if (element === null) return;
    openModal(element, opener);
    if (!element.contains(document.activeElement)) element.focus();
    return () => closeModal(element);
  }, [opener]);
  return (
    <div
      ref={overlay}
      className="modal-overlay"
      tabIndex={-1}
      onMouseDown={(event) => {
        pressedOnBackdrop.current = event.target === event.currentTarget;
      }}
      onClick={(event) => {
        if (pressedOnBackdrop.current && event.target === event.currentTarget) onClose();
        pressedOnBackdrop.current = false;
      }}
    >
      {children}
    </div>
  );
}

interface DialogHeaderProps {
  title: string;
  onClose: () => void;
  icon?: ReactNode;
  titleClassName?: string;
}

// The title bar with its close button.
export function DialogHeader({ title, onClose, icon, titleClassName }: DialogHeaderProps) {
  return (
    <div className="modal-header">
      <span className={titleClassName ? `modal-title ${titleClassName}` : "modal-title"}>
        {icon}
        {title}
      </span>
      <button
        type="button"
        className="btn-icon dialog-close"
        aria-label="Close"
        title="Close"
        onClick={onClose}
      >
        <X size={14} />
      </button>
    </div>
  );
}

export function ErrorBox({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <div className="dialog-error-box" role="alert">
      {text}
    </div>
  );
}

export function BusyIcon({ size = 14 }: { size?: number }) {
  return <LoaderCircle className="spin" size={size} />;
}
