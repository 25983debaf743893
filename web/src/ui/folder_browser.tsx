// The folder browser of the new agent form and the routine editor: lists one folder at a time
// through fs.list_dir and hands back the folder the user settles on.
import { useSignal } from "@preact/signals";
import { Fragment } from "preact";
import { useEffect, useRef } from "preact/hooks";

import type { AppState } from "../app";
import { crumbs, filterEntries } from "../lib/folders";
import { homePath } from "../lib/items";
import { decodeListing, type DirListing } from "../lib/protocol";
import { Icon } from "./icon";

export function FolderBrowser({
  app,
  start,
  onPick,
  onClose,
}: {
  app: AppState;
  start: string | null;
  onPick: (path: string) => void;
  onClose: () => void;
}) {
  const listing = useSignal<DirListing | null>(null);
  const filter = useSignal("");
  const busy = useSignal(false);
  const home = app.server.value?.home_dir;
  const dialog = useRef<HTMLDivElement>(null);

  async function list(path: string | null) {
    busy.value = true;
    const next = await app.attempt("fs.list_dir", { path }, decodeListing);
    busy.value = false;
    if (!next) return;
    listing.value = next;
    filter.value = "";
  }

  useEffect(() => {
    void list(start || null);
    dialog.current?.focus();
  }, []);

  const shown = listing.value;
  const entries = shown ? filterEntries(shown.entries, filter.value) : [];
  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div
        class="folder-browser"
        role="dialog"
        aria-modal="true"
        aria-label="Klasör seç"
        tabIndex={-1}
        ref={dialog}
        onKeyDown={(e) => e.key === "Escape" && onClose()}
      >
        <div class="folder-head">
          <h2>Klasör seç</h2>
          <button class="round sm" aria-label="Kapat" onClick={onClose}>
            <Icon name="x" />
          </button>
        </div>
        <nav class="crumbs" aria-label="Konum">
          {shown &&
            crumbs(shown.path, home).map((crumb, i, all) => (
              <Fragment key={crumb.path}>
                {i > 0 && all[i - 1]!.label !== "/" && <span class="sep">/</span>}
                {i === all.length - 1 ? (
                  <span class="here mono">{crumb.label}</span>
                ) : (
                  <button class="crumb mono" onClick={() => void list(crumb.path)}>
                    {crumb.label}
                  </button>
                )}
              </Fragment>
            ))}
        </nav>
        <input
          class="input folder-filter"
          type="search"
          placeholder="Filtrele…"
          aria-label="Filtrele…"
          value={filter.value}
          onInput={(e) => (filter.value = (e.target as HTMLInputElement).value)}
        />
        <div class="folder-list" aria-busy={busy.value}>
          {shown?.parent && (
            <button class="folder-item up" onClick={() => void list(shown.parent!)}>
              <Icon name="arrow-up" /> Üst klasör
            </button>
          )}
          {entries.map((entry) => (
            <button key={entry.path} class="folder-item" title={homePath(entry.path, home)} onClick={() => void list(entry.path)}>
              <Icon name="folder" />
              <span class="folder-name">{entry.name}</span>
              {entry.is_git_repo && <span class="git-tag">git</span>}
            </button>
          ))}
          {shown && entries.length === 0 && <div class="empty small">Burada klasör yok.</div>}
          {!shown && <div class="empty small">Yükleniyor…</div>}
        </div>
        <div class="folder-foot">
          <span class="mono ellipsis muted">{shown ? homePath(shown.path, home) : ""}</span>
          <button class="btn primary" disabled={!shown} onClick={() => shown && onPick(shown.path)}>
            Bu klasörü kullan
          </button>
        </div>
      </div>
    </div>
  );
}
