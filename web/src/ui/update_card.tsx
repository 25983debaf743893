import type { AppState } from "../app";
import { renderMarkdown } from "../lib/markdown";
import { outcomeText, updateBody } from "../lib/update";
import { Icon } from "./icon";

const kDownloadPage = "https://yarrowells.app/download";

export function UpdateCard({ app }: { app: AppState }) {
  const info = app.update.value;
  if (!info) return null;
  const body = updateBody(info);
  const outcome = outcomeText(info);
  if (body.kind === "none" && !outcome) return null;

  async function check() {
    try {
      app.update.value = await app.http.updateCheck();
    } catch (error) {
      app.toast((error as Error).message, true);
    }
  }

  return (
    <div class="update-card">
      <div class="update-head">{`Yarro Wells ${info.latest ?? info.current ?? ""}`.trim()}</div>
      {body.kind === "available" && (
        <>
          {/* The note is Markdown with raw HTML off and filtered links. */}
          <div class="update-note" dangerouslySetInnerHTML={{ __html: renderMarkdown(body.note) }} />
          <button class="btn primary sm" onClick={check}>
            Güncelle
          </button>
        </>
      )}
      {body.kind === "manual" && (
        <a class="btn sm" href={kDownloadPage} target="_blank" rel="noopener">
          <Icon name="download" /> İndir
        </a>
      )}
      {(body.kind === "installing" || body.kind === "waiting") && (
        <div class="update-stage">
          <Icon name="loader-circle" class="spin" /> {body.text}
        </div>
      )}
      {body.kind === "error" && (
        <div class="update-error">
          <div>{body.text}</div>
          <div class="muted">{body.message}</div>
        </div>
      )}
      {outcome && <div class="update-last muted">{outcome}</div>}
    </div>
  );
}
