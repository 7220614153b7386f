import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The build output is compressed and compiled into the program, which serves
// it under qv://localhost/; the output folder is given on the command line.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    assetsDir: "assets",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
  },
  test: {
    include: ["tests/**/*.test.ts"],
  },
});
