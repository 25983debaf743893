// The chat another computer shares with this one: its id and the texts that name it, free of
// the DOM.
import type { ShareState } from "./protocol";

// A shared chat's id is this and the session's id; it names no agent of this computer.
export const kSharedChatPrefix = "share-";

// The other computer's agent, as its chat is titled.
export function sharedTitle(share: ShareState | null): string {
  return share?.agent_there?.name || "Yeni sohbet";
}

// "Desk · project": the other computer by its nickname or the name it gave, and its folder.
export function sharedPlace(share: ShareState | null): string {
  const computer = share?.peer ? share.peer.nickname || share.peer.claimed_name || "" : "";
  return [computer, share?.host_folder ?? ""].filter((part) => part).join(" · ");
}
