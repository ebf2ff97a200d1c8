import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    reportCompressedSize: false,
  },
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // No time limit per test or hook: a loaded machine makes a test slow, not wrong; ctest's
    // time limit ends a run that never ends.
    testTimeout: 0,
    hookTimeout: 0,
  },
});
