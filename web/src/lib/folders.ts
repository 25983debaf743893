// The folder browser's breadcrumbs and filter, and the "~" form of paths, free of the DOM.
import type { DirEntry } from "./protocol";

const trimEnd = (path: string) => (path.length > 1 && path.endsWith("/") ? path.slice(0, -1) : path);

// One crumb per folder from the root (or from "~" inside the home folder) down to `path`.
export function crumbs(path: string, home: string | undefined): { label: string; path: string }[] {
  const full = trimEnd(path);
  const base = home && home !== "/" ? trimEnd(home) : null;
  let start: { label: string; path: string };
  let rest: string;
  if (base && (full === base || full.startsWith(base + "/"))) {
    start = { label: "~", path: base };
    rest = full.slice(base.length);
  } else {
    start = { label: "/", path: "/" };
    rest = full;
  }
  const out = [start];
  let at = start.path === "/" ? "" : start.path;
  for (const part of rest.split("/").filter(Boolean)) {
    at = `${at}/${part}`;
    out.push({ label: part, path: at });
  }
  return out;
}

// The sub-folders whose name holds the filter text, in any letter case.
export function filterEntries(entries: DirEntry[], filter: string): DirEntry[] {
  const needle = filter.trim().toLocaleLowerCase("tr-TR");
  return entries.filter((entry) => entry.is_dir && (!needle || entry.name.toLocaleLowerCase("tr-TR").includes(needle)));
}

// The full path of what the user typed, "~" standing for the home folder.
export function expandHome(text: string, home: string | undefined): string {
  if (!home || home === "/") return text;
  const base = trimEnd(home);
  if (text === "~") return base;
  if (text.startsWith("~/")) return base + text.slice(1);
  return text;
}
