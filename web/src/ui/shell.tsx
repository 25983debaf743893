import type { AppState } from "../app";
import { currentPath, matchRoute, navActive } from "../lib/router";
import { AgentsPage } from "./agents";
import { DevicesPage } from "./devices";
import { Icon } from "./icon";
import { JobsPage } from "./jobs";
import { Link } from "./link";
import { LoginPage } from "./login";
import { SetupPage } from "./setup";
import { SystemPage } from "./system";
import { UpdateCard } from "./update_card";

const kNav = [
  { href: "/", label: "Ajanlar", icon: "bot" },
  { href: "/jobs", label: "İşler", icon: "calendar-clock" },
  { href: "/machine", label: "Sistem", icon: "cpu" },
  { href: "/pair", label: "Cihazlar", icon: "smartphone" },
  { href: "/setup", label: "Kurulum", icon: "wrench" },
];

function Sidebar({ app }: { app: AppState }) {
  const path = currentPath.value;
  const connected = app.status.value === "connected";
  return (
    <aside class="sidebar">
      <div class="brand">
        <img src="/assets/app-icon.png" width={28} height={28} alt="" />
        <span>Yarro Wells</span>
      </div>
      <nav class="nav">
        {kNav.map((item) => (
          <Link key={item.href} href={item.href} class={navActive(path, item.href) ? "active" : undefined}>
            <Icon name={item.icon} />
            <span>{item.label}</span>
          </Link>
        ))}
      </nav>
      <UpdateCard app={app} />
      <div class="sidebar-foot">
        <div class="host-status">
          <span class={connected ? "dot on" : "dot bad"} />
          <span class="host-text">
            <span class="host-state">{connected ? "Bağlı" : "Bağlantı yok"}</span>
            <span class="host-addr mono">{location.host}</span>
          </span>
        </div>
        <button class="round sm signout" title="Çıkış" aria-label="Çıkış" onClick={() => void app.signOut()}>
          <Icon name="log-out" />
          <span class="signout-text">Çıkış</span>
        </button>
      </div>
    </aside>
  );
}

function Banner({ app }: { app: AppState }) {
  if (app.status.value === "connected") return null;
  return (
    <div class="conn-banner" role="status">
      <Icon name="loader-circle" class="spin" />
      {app.everConnected.value ? "Bağlantı koptu, yeniden bağlanılıyor…" : "Bağlanıyor…"}
    </div>
  );
}

function Toasts({ app }: { app: AppState }) {
  return (
    <div class="toasts" role="status" aria-live="polite">
      {app.toasts.value.map((toast) => (
        <div key={toast.id} class={toast.error ? "toast error" : "toast"}>
          {toast.text}
        </div>
      ))}
    </div>
  );
}

function Page({ app }: { app: AppState }) {
  const route = matchRoute(currentPath.value);
  switch (route.page) {
    case "machine":
      return <SystemPage app={app} />;
    case "setup":
      return <SetupPage app={app} />;
    case "jobs":
      return <JobsPage app={app} />;
    case "pair":
      return <DevicesPage app={app} />;
    default:
      return <AgentsPage app={app} route={route} />;
  }
}

export function Shell({ app }: { app: AppState }) {
  const session = app.session.value;
  if (!session) return <div class="splash" aria-busy="true"><img src="/assets/app-icon.png" width={64} height={64} alt="" /></div>;
  if (!session.authenticated) return <LoginPage app={app} />;
  return (
    <div class="app">
      <Sidebar app={app} />
      <main class="main">
        <Banner app={app} />
        <Page app={app} />
      </main>
      <Toasts app={app} />
    </div>
  );
}
