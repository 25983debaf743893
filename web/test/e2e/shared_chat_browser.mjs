// The guest's panel in Chromium, for the sharing end-to-end test (which runs it inside the
// guest's network namespace): the shared chat is listed, opens, shows the host's conversation
// as the panel's own chats show theirs, and takes the host's next answer live.
//
//   node shared_chat_browser.mjs URL PASSWORD CHAT_ID READY_FILE
//
// Writes READY_FILE once the chat shows what was relayed so far, then waits for the next
// turn; exits 0 when all held, 1 with the reason and the page's text otherwise.
import { writeFileSync } from "node:fs";

import { chromium } from "playwright-core";

const [url, password, chatId, readyFile] = process.argv.slice(2);
const problems = [];

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
});
let page;
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "tr-TR" });
  page = await context.newPage();
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (/Content.Security.Policy|Refused to/i.test(message.text())) problems.push(message.text());
  });
  await page.goto(`${url}/`);
  await page.getByLabel("Parola").fill(password);
  await page.getByRole("button", { name: "Giriş yap" }).click();
  await page.locator(".host-status", { hasText: "Bağlı" }).waitFor({ timeout: 30_000 });

  // A computer with nothing set up lands on the setup page; the agents are one click away.
  await page.waitForURL("**/setup", { timeout: 10_000 }).catch(() => {});
  await page.getByRole("link", { name: "Ajanlar" }).first().click();
  // The shared chat is listed with the host's agent and opens as any chat does.
  const row = page.locator(".agent-row.shared-row");
  await row.waitFor({ timeout: 30_000 });
  const title = (await row.locator(".agent-title").innerText()).trim();
  if (title !== "Desk agent") problems.push(`the shared row reads "${title}"`);
  await row.click();
  await page.waitForURL(`**/chat/${encodeURIComponent(chatId)}`, { timeout: 10_000 });
  const timeline = page.locator(".chat-page .timeline-inner");
  await timeline.locator(".bubble.msg-user", { hasText: "run the tests" }).waitFor({ timeout: 30_000 });
  await timeline.locator(".md", { hasText: "All 12 pass" }).waitFor({ timeout: 30_000 });
  const head = (await page.locator(".chat-head h1").innerText()).trim();
  if (head !== "Desk agent") problems.push(`the chat's head reads "${head}"`);
  // Only watched: there is nothing to type into.
  if ((await page.locator(".composer").count()) !== 0) problems.push("the shared chat has a composer");
  if (await page.getByText("Sohbet bulunamadı.").count()) problems.push("the shared chat was not found");
  // The turn from before the session never came.
  if ((await timeline.locator(".md", { hasText: /^Hi$/ }).count()) !== 0) problems.push("an old turn is shown");
  writeFileSync(readyFile, "ready\n");

  // The host's next turn arrives while the chat is open.
  await timeline.locator(".bubble.msg-user", { hasText: "and lint" }).waitFor({ timeout: 60_000 });
  await timeline.locator(".md", { hasText: "Lint is clean" }).waitFor({ timeout: 60_000 });
  const order = await timeline.locator(".bubble.msg-user, .md").allInnerTexts();
  const expected = ["run the tests", "All 12 pass", "and lint", "Lint is clean"];
  if (JSON.stringify(order.map((t) => t.trim())) !== JSON.stringify(expected))
    problems.push(`the chat shows ${JSON.stringify(order)}`);
} catch (error) {
  problems.push(String(error && error.message ? error.message : error));
}
if (problems.length && page) {
  try {
    problems.push(`page: ${(await page.locator("body").innerText()).slice(0, 2000)}`);
  } catch {
    // the page is gone
  }
}
await browser.close();
if (problems.length) {
  console.log(problems.join("\n"));
  process.exit(1);
}
console.log("ok");
