// Builds the benchmark page with the web interface's own tools: run from ui/
// (`node ../bench/board/build.mjs OUT_DIR`), whose node_modules it uses.
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const ui = process.cwd();
const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(ui, "package.json"));
const load = async (name) => import(pathToFileURL(require.resolve(name)).href);

const { build } = await load("vite");
const { svelte } = await load("@sveltejs/vite-plugin-svelte");
const { default: tailwindcss } = await load("@tailwindcss/vite");

await build({
  root: ui,
  configFile: false,
  logLevel: "warn",
  plugins: [tailwindcss(), svelte({ configFile: path.join(ui, "svelte.config.js") })],
  // The page's own files sit outside ui/: their one bare import is resolved from ui/.
  resolve: { alias: [{ find: /^svelte$/, replacement: path.join(ui, "node_modules/svelte/src/index-client.js") }] },
  build: {
    outDir: path.resolve(process.argv[2]),
    emptyOutDir: true,
    target: "es2022",
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      input: path.join(here, "page", "main.ts"),
      output: { entryFileNames: "bench.js", assetFileNames: "bench[extname]" },
    },
  },
});

writeFileSync(
  path.join(path.resolve(process.argv[2]), "index.html"),
  `<!doctype html>
<html lang="en">
  <head><meta charset="utf-8" /><title>Board benchmark</title><link rel="stylesheet" href="./bench.css" /></head>
  <body><div id="board" class="flex h-screen flex-col p-6"></div><script type="module" src="./bench.js"></script></body>
</html>
`,
);
