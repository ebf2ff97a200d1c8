// Asks the host for one transfer's detail at once and then every second, without chaining the
// requests. Answers that arrive after the id changed or the view went away are dropped.
import { useEffect, useRef } from "react";
import { callHostCommand } from "../host/bridge";
import type { TorrentDetail, TorrentId } from "../types";

export const DETAIL_POLL_MS = 1000;

export function useDetailPolling(
  torrentId: TorrentId,
  onDetail: (detail: TorrentDetail) => void,
  onError: (error: unknown) => void,
): void {
  const handlers = useRef({ onDetail, onError });
  handlers.current = { onDetail, onError };

  useEffect(() => {
    let current = true;
    const request = () => {
      callHostCommand<TorrentDetail>("get_torrent_detail", { id: torrentId }).then(
        (detail) => {
          if (current) handlers.current.onDetail(detail);
        },
        (error: unknown) => {
          if (current) handlers.current.onError(error);
        },
      );
    };
    request();
    const timer = window.setInterval(request, DETAIL_POLL_MS);
    return () => {
      current = false;
      window.clearInterval(timer);
    };
  }, [torrentId]);
}
