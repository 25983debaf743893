// Builds the panel: the bundle, the style sheets, the fonts, the images and the entry page,
// with content-hashed names, then writes the C++ table that embeds them in the executable.
//   node build.mjs --out DIR --table FILE.cpp [--tests DIR]
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { deflateSync } from "node:zlib";
import { fileURLToPath } from "node:url";

import * as esbuild from "esbuild";
import svg2ttf from "svg2ttf";
import wawoff2 from "wawoff2";

const here = dirname(fileURLToPath(import.meta.url));
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith("--") ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []),
);
if (!args.out || !args.table) {
  console.error("usage: node build.mjs --out DIR --table FILE.cpp [--tests DIR]");
  process.exit(2);
}

const sha = (algorithm, bytes) => createHash(algorithm).update(bytes).digest();
const hashed = (stem, ext, bytes) => `${stem}-${sha("sha256", bytes).toString("hex").slice(0, 16)}.${ext}`;
const integrity = (bytes) => `sha384-${sha("sha384", bytes).toString("base64")}`;
const modules = join(here, "node_modules");

// --- icons: the glyphs of the names the pages use, from the Lucide font ---
const iconNames = JSON.parse(readFileSync(join(here, "src/ui/icon_names.json"), "utf8"));
const lucideInfo = JSON.parse(readFileSync(join(modules, "lucide-static/font/info.json"), "utf8"));
const glyphs = {};
for (const name of iconNames) {
  const entry = lucideInfo[name];
  if (!entry) throw new Error(`no Lucide icon named ${name}`);
  glyphs[name] = String.fromCodePoint(parseInt(entry.encodedCode.replace("\\", ""), 16));
}

// --- the application bundle ---
const bundle = await esbuild.build({
  entryPoints: [join(here, "src/main.tsx")],
  bundle: true,
  write: false,
  format: "esm",
  target: "es2022",
  minify: !("no-minify" in args),
  legalComments: "none",
  jsx: "automatic",
  jsxImportSource: "preact",
  define: { YW_ICON_GLYPHS: JSON.stringify(glyphs) },
  logLevel: "warning",
});
const script = Buffer.from(bundle.outputFiles[0].contents);

const styles = await esbuild.build({
  entryPoints: [join(here, "src/style.css")],
  bundle: true,
  write: false,
  minify: true,
  logLevel: "warning",
});
const style = Buffer.from(styles.outputFiles[0].contents);

// --- fonts: Geist and Geist Mono faces, and the icon subset, as data URLs ---
const face = (family, weight, display, bytes) =>
  `@font-face{font-family:"${family}";font-style:normal;font-weight:${weight};font-display:${display};` +
  `src:url(data:font/woff2;base64,${bytes.toString("base64")}) format("woff2")}`;
const geist = (folder, file) => readFileSync(join(modules, "geist/dist/fonts", folder, file));
// The subset is cut from Lucide's SVG font: only the glyphs of the names above.
const lucideSvg = readFileSync(join(modules, "lucide-static/font/lucide.svg"), "utf8");
const wanted = new Set(iconNames);
const picked = [...lucideSvg.matchAll(/<glyph\s+glyph-name="([^"]+)"[^>]*?\/>/gs)].filter((m) => wanted.has(m[1]));
if (picked.length !== wanted.size) throw new Error("some icons are missing from the Lucide font");
const lucideSubset = lucideSvg.slice(0, lucideSvg.indexOf("<glyph")) + picked.map((m) => m[0]).join("\n") + "\n</font></defs></svg>\n";
const lucide = await wawoff2.compress(Buffer.from(svg2ttf(lucideSubset, { ts: 0 }).buffer));
const fonts = Buffer.from(
  [
    face("Geist", 400, "swap", geist("geist-sans", "Geist-Regular.woff2")),
    face("Geist", 500, "swap", geist("geist-sans", "Geist-Medium.woff2")),
    face("Geist", 600, "swap", geist("geist-sans", "Geist-SemiBold.woff2")),
    face("Geist Mono", 400, "swap", geist("geist-mono", "GeistMono-Regular.woff2")),
    face("Geist Mono", 500, "swap", geist("geist-mono", "GeistMono-Medium.woff2")),
    face("lucide", 400, "block", Buffer.from(lucide)),
  ].join("\n") + "\n",
);

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// --- images: the application icon drawn here, a well seen from above ---
function png(size, draw) {
  const rows = [];
  const samples = 4;
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < samples; sy++)
        for (let sx = 0; sx < samples; sx++) {
          const [pr, pg, pb, pa] = draw((x + (sx + 0.5) / samples) / size, (y + (sy + 0.5) / samples) / size);
          r += pr * pa; g += pg * pa; b += pb * pa; a += pa;
        }
      const n = samples * samples;
      const at = 1 + x * 4;
      row[at] = a ? Math.round(r / a) : 0;
      row[at + 1] = a ? Math.round(g / a) : 0;
      row[at + 2] = a ? Math.round(b / a) : 0;
      row[at + 3] = Math.round((a / n) * 255);
    }
    rows.push(row);
  }
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
function wellIcon(x, y) {
  const cx = x - 0.5, cy = y - 0.5;
  // Rounded square with a corner radius of 0.22.
  const qx = Math.max(Math.abs(cx) - 0.28, 0), qy = Math.max(Math.abs(cy) - 0.28, 0);
  if (Math.hypot(qx, qy) > 0.22) return [0, 0, 0, 0];
  const d = Math.hypot(cx, cy + 0.02);
  if (d > 0.25 && d < 0.32) return [0x5f, 0xd3, 0xa6, 1];
  if (d <= 0.14) return [0x8f, 0xe3, 0xc2, 1];
  if (Math.abs(cx) < 0.035 && cy < -0.05 && cy > -0.42) return [0x5f, 0xd3, 0xa6, 1];
  return [0x12, 0x14, 0x14, 1];
}

// --- the entry page ---
const files = new Map();
const scriptName = hashed("web", "js", script);
const fontsName = hashed("fonts", "css", fonts);
const styleName = hashed("style", "css", style);
const inline =
  `import start, * as panel from "/${scriptName}";` +
  `window.ywPanel = panel;` +
  `const started = await start();` +
  `window.dispatchEvent(new CustomEvent("yw-panel-started", { detail: started }));`;
const index = Buffer.from(
  [
    "<!doctype html>",
    '<html lang="tr">',
    "<head>",
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">',
    '<meta name="theme-color" content="#0A0B0B">',
    '<meta name="color-scheme" content="dark">',
    "<title>Yarro Wells</title>",
    '<link rel="icon" type="image/png" href="/assets/favicon.png">',
    '<link rel="apple-touch-icon" href="/assets/app-icon.png">',
    `<link rel="stylesheet" href="/${fontsName}" integrity="${integrity(fonts)}">`,
    `<link rel="stylesheet" href="/${styleName}" integrity="${integrity(style)}">`,
    `<script type="module">${inline}</script>`,
    `<link rel="modulepreload" href="/${scriptName}" crossorigin="anonymous" integrity="${integrity(script)}">`,
    "</head>",
    "<body></body>",
    "</html>",
    "",
  ].join("\n"),
);

files.set(".built", Buffer.alloc(0));
files.set("assets/app-icon.png", png(128, wellIcon));
files.set("assets/favicon.png", png(64, wellIcon));
for (const name of readdirSync(join(here, "assets/providers")).sort())
  files.set(`assets/providers/${name}`, readFileSync(join(here, "assets/providers", name)));
files.set(fontsName, fonts);
files.set("index.html", index);
files.set(styleName, style);
files.set(scriptName, script);

rmSync(args.out, { recursive: true, force: true });
for (const [path, bytes] of files) {
  mkdirSync(dirname(join(args.out, path)), { recursive: true });
  writeFileSync(join(args.out, path), bytes);
}

// --- the C++ table, sorted by the bytes of the paths ---
function literal(bytes) {
  const lines = [];
  let line = "";
  for (const byte of bytes) {
    if (byte === 0x22) line += '\\"';
    else if (byte === 0x5c) line += "\\\\";
    // "??" followed by some characters would be a trigraph warning.
    else if (byte === 0x3f) line += "\\?";
    else if (byte === 0x0a) line += "\\n";
    else if (byte >= 0x20 && byte < 0x7f) line += String.fromCharCode(byte);
    else line += "\\" + byte.toString(8).padStart(3, "0");
    if (line.length >= 120 || byte === 0x0a) {
      lines.push(`"${line}"`);
      line = "";
    }
  }
  if (line) lines.push(`"${line}"`);
  return lines.join("\n    ");
}
const sorted = [...files.keys()].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
const data = [];
const entries = [];
sorted.forEach((path, i) => {
  const bytes = files.get(path);
  const digest = [...sha("sha256", bytes)].map((b) => `0x${b.toString(16).padStart(2, "0")}`).join(", ");
  const content = bytes.length ? `std::string_view(kData${i}, ${bytes.length})` : "std::string_view()";
  if (bytes.length) data.push(`constexpr char kData${i}[] =\n    ${literal(bytes)};`);
  entries.push(`    {${JSON.stringify(path)}, std::nullopt, std::nullopt, {${digest}}, std::nullopt, ${content}},`);
});
const table = `// Generated by web/build.mjs from the built panel; not to be edited.
#include "daemon/http/panel.hpp"

namespace yw::daemon::http {

namespace {

${data.join("\n\n")}

constexpr PanelFile kFiles[] = {
${entries.join("\n")}
};

}  // namespace

std::span<const PanelFile> panel_files() { return kFiles; }

}  // namespace yw::daemon::http
`;
// Written only when changed, so that an unchanged panel compiles nothing.
if (!existsSync(args.table) || readFileSync(args.table, "utf8") !== table) {
  mkdirSync(dirname(args.table), { recursive: true });
  writeFileSync(args.table, table);
}

// --- the tests, bundled for node ---
if (args.tests) {
  const playwright = resolve(modules, "playwright-core/index.mjs");
  const testFiles = ["unit", "e2e"].flatMap((kind) =>
    readdirSync(join(here, "test", kind))
      .filter((name) => name.endsWith(".test.ts"))
      .map((name) => ({ in: join(here, "test", kind, name), out: join(kind, name.replace(/\.ts$/, "")) })),
  );
  rmSync(args.tests, { recursive: true, force: true });
  await esbuild.build({
    entryPoints: testFiles,
    outdir: args.tests,
    outExtension: { ".js": ".mjs" },
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    jsx: "automatic",
    jsxImportSource: "preact",
    define: { YW_ICON_GLYPHS: JSON.stringify(glyphs) },
    logLevel: "warning",
    plugins: [
      {
        name: "node-modules-in-place",
        setup(build) {
          build.onResolve({ filter: /^playwright-core$/ }, () => ({ path: playwright, external: true }));
        },
      },
    ],
  });
}
