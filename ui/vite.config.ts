import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import tailwindcss from "@tailwindcss/vite";

// The shell serves dist/ under a strict content-security policy: no inline
// scripts, no eval. Vite's module preload polyfill is an inline-free module
// already, but keep the output plain: one entry script, one stylesheet, and the
// scripts of rarely opened screens, which the entry script imports on demand.
// Terser packs the scripts about 5 % smaller than the default minifier, which
// counts since the executable carries them.
export default defineConfig({
  plugins: [tailwindcss(), svelte()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    target: "es2022",
    minify: "terser",
    terserOptions: { module: true },
  },
  server: { port: 1420, strictPort: true },
});
