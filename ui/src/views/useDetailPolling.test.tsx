import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TorrentDetail } from "../types";
import { useDetailPolling } from "./useDetailPolling";

interface Pending {
  id: number;
  answer: (text: string) => void;
  refuse: (text: string) => void;
}

// A host whose detail requests stay open until the test answers them, in any order.
function installHost(): Pending[] {
  const pending: Pending[] = [];
  window.webkit = {
    messageHandlers: {
      zarnowel: {
        postMessage: (message) =>
          new Promise((answer, refuse) => {
            if (message.kind !== "invoke") return answer("null");
            pending.push({ id: Number(message.args.id), answer, refuse });
          }),
      },
    },
  };
  return pending;
}

const detailFor = (id: number, mark: number) => JSON.stringify({ summary: { id }, mark });

async function flush() {
  await vi.advanceTimersByTimeAsync(0);
}

describe("detail polling", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("asks at once and every second without waiting for earlier answers", async () => {
    const pending = installHost();
    renderHook(() =>
      useDetailPolling(
        3,
        () => undefined,
        () => undefined,
      ),
    );
    expect(pending.map((p) => p.id)).toEqual([3]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(pending.map((p) => p.id)).toEqual([3, 3, 3, 3]);
  });

  it("applies answers in arrival order and drops those of a previous id or after unmounting", async () => {
    const pending = installHost();
    const shown: unknown[] = [];
    const errors: unknown[] = [];
    const { rerender, unmount } = renderHook(
      ({ id }) =>
        useDetailPolling(
          id,
          (detail: TorrentDetail) => shown.push((detail as unknown as { mark: number }).mark),
          (error) => errors.push(error),
        ),
      { initialProps: { id: 1 } },
    );
    await vi.advanceTimersByTimeAsync(1000);
    pending[1].answer(detailFor(1, 11));
    pending[0].answer(detailFor(1, 10));
    await flush();
    expect(shown).toEqual([11, 10]);

    await vi.advanceTimersByTimeAsync(1000);
    rerender({ id: 2 });
    expect(pending.map((p) => p.id)).toEqual([1, 1, 1, 2]);
    pending[2].answer(detailFor(1, 12));
    pending[3].refuse("Torrent ID 2 not found");
    await flush();
    expect(shown).toEqual([11, 10]);
    expect(errors).toEqual(["Torrent ID 2 not found"]);

    await vi.advanceTimersByTimeAsync(1000);
    expect(pending.map((p) => p.id)).toEqual([1, 1, 1, 2, 2]);
    unmount();
    pending[4].answer(detailFor(2, 20));
    await vi.advanceTimersByTimeAsync(3000);
    expect(shown).toEqual([11, 10]);
    expect(pending).toHaveLength(5);
  });
});
