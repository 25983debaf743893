// The loader: its default export starts the panel in the page's body.
import { render } from "preact";

import { AppState } from "./app";
import { watchHistory } from "./lib/router";
import { Shell } from "./ui/shell";

export { AppState };

export default async function start(): Promise<AppState> {
  const app = new AppState();
  watchHistory();
  render(<Shell app={app} />, document.body);
  await app.start();
  return app;
}
