import type { ComponentChildren } from "preact";

import { navigate } from "../lib/router";

// An in-panel link that moves through the browser history without reloading.
export function Link({ href, class: cls, children }: { href: string; class?: string; children: ComponentChildren }) {
  return (
    <a
      href={href}
      class={cls}
      onClick={(event) => {
        if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
        event.preventDefault();
        navigate(href);
      }}
    >
      {children}
    </a>
  );
}
