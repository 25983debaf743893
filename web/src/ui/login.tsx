import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";

import type { AppState } from "../app";
import { kNoPasswordText } from "../lib/format";

export function LoginPage({ app }: { app: AppState }) {
  const password = useSignal("");
  const busy = useSignal(false);
  const failure = useSignal<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);

  const passwordSet = app.session.value?.password_set ?? true;
  const english = navigator.language.toLowerCase().startsWith("en");

  async function submit(event: Event) {
    event.preventDefault();
    if (busy.value) return;
    busy.value = true;
    failure.value = null;
    failure.value = await app.login(password.value);
    busy.value = false;
  }

  const warn = !passwordSet || failure.value === kNoPasswordText;
  return (
    <main class="login">
      <form class="login-card" onSubmit={submit}>
        <img src="/assets/app-icon.png" width={64} height={64} alt="" />
        <h1>Yarro Wells</h1>
        <p class="sub">Panel oturumu</p>
        {!passwordSet && <div class="callout warn">{kNoPasswordText}</div>}
        <label class="field">
          <span>Parola</span>
          <input
            ref={field}
            type="password"
            name="password"
            autocomplete="current-password"
            value={password.value}
            onInput={(e) => (password.value = (e.target as HTMLInputElement).value)}
          />
        </label>
        <button class="btn primary lg full" type="submit" disabled={busy.value}>
          {busy.value ? "Giriş yapılıyor…" : "Giriş yap"}
        </button>
        {failure.value !== null && !(warn && !passwordSet && failure.value === kNoPasswordText) && (
          <div class={failure.value === kNoPasswordText ? "callout warn" : "callout error"} role="alert">
            {failure.value}
          </div>
        )}
        <p class="hint">
          {english
            ? "Open the panel from the Yarro Wells menu or run yarro-wells open."
            : "Paneli Yarro Wells menüsünden aç veya yarro-wells open komutunu çalıştır."}
        </p>
      </form>
    </main>
  );
}
