/// <reference types="vitest/config" />
import { availableParallelism } from "node:os";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Every date the page shows is in the local zone; tests pin one zone so that
// their expected texts hold on any machine.
process.env.TZ = "Europe/Moscow";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    // Every font subset stays a file of its own; nothing becomes a data URL.
    assetsInlineLimit: 0,
    // No preload helper or polyfill: the window loads the two script files
    // and nothing else that needs a hash.
    modulePreload: false,
    target: "es2022",
    sourcemap: false,
    // The page is read from the program's own packed assets, not over a
    // network: one large bundle costs no round trips, and splitting it would
    // only add files to load. The limit still tells of a bundle that doubles.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        // The renderer loaded on first use is named like the main bundle.
        chunkFileNames: "assets/index-[hash].js",
      },
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    env: { TZ: "Europe/Moscow" },
    include: ["src/**/*.test.{ts,tsx}"],
    css: false,
    // jsdom renders slowly on a loaded two-core machine; a test's own waits
    // end it long before this.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // One test file per processor. Vitest's own default leaves one out,
    // which on two cores runs the files one at a time; a worker slow to
    // start on a busy machine is met by scripts/page-tests.sh.
    maxWorkers: availableParallelism(),
  },
});
