// Client-side routes in the browser history.
import { signal } from "@preact/signals";

export type Route =
  | { page: "agents" }
  | { page: "new" }
  | { page: "chat"; agentId: string }
  | { page: "jobs" }
  | { page: "machine" }
  | { page: "pair" }
  | { page: "setup" };

export function matchRoute(path: string): Route {
  if (path.startsWith("/chat/") && path.length > "/chat/".length)
    return { page: "chat", agentId: decodeURIComponent(path.slice("/chat/".length)) };
  switch (path) {
    case "/new":
      return { page: "new" };
    case "/jobs":
      return { page: "jobs" };
    case "/machine":
      return { page: "machine" };
    case "/pair":
      return { page: "pair" };
    case "/setup":
      return { page: "setup" };
    default:
      return { page: "agents" };
  }
}

// Whether the navigation link to `href` is the current one.
export function navActive(path: string, href: string): boolean {
  if (href === "/") return path === "/" || path === "/new" || path.startsWith("/chat/");
  return path === href;
}

export const currentPath = signal(typeof location === "undefined" ? "/" : location.pathname);

export function navigate(to: string, replace = false): void {
  if (to === location.pathname + location.search) return;
  if (replace) history.replaceState(null, "", to);
  else history.pushState(null, "", to);
  currentPath.value = location.pathname;
}

export function watchHistory(): void {
  addEventListener("popstate", () => {
    currentPath.value = location.pathname;
  });
}
