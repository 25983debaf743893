// Bundles the panel's benchmark for node with the panel's own esbuild; playwright-core stays
// where the panel's packages are.   node bundle.mjs ENTRY OUT
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const web = resolve(dirname(fileURLToPath(import.meta.url)), "../../web");
const esbuild = createRequire(join(web, "package.json"))("esbuild");
const [entry, out] = process.argv.slice(2);
await esbuild.build({
  entryPoints: [entry],
  outfile: out,
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  logLevel: "warning",
  plugins: [
    {
      name: "playwright-in-place",
      setup(build) {
        build.onResolve({ filter: /^playwright-core$/ }, () => ({ path: join(web, "node_modules/playwright-core/index.mjs"), external: true }));
      },
    },
  ],
});
