// The setup page's reading of a setup status: provider states, permission states and the
// steps that the progress counts.
import type { ProviderState, SetupStatus } from "./protocol";

export type Pill = { text: string; class: string };

export function providerPill(state: ProviderState | undefined): Pill {
  if (!state || !state.installed) return { text: "Kurulu değil", class: "pill st-attention" };
  if (state.signed_in === false) return { text: "Giriş yapılmadı", class: "pill st-attention" };
  return { text: state.version ? `Kurulu ${state.version}` : "Kurulu", class: "pill st-running" };
}

// A permission is granted (true), required (false) or never asked (none).
export function permissionPill(granted: boolean | null | undefined): Pill {
  if (granted === true) return { text: "Verildi", class: "pill st-running" };
  if (granted === false) return { text: "Gerekli", class: "pill st-attention" };
  return { text: "Sorulmadı", class: "pill st-idle" };
}

export function providerReady(state: ProviderState | undefined): boolean {
  return !!state && state.installed && state.signed_in !== false;
}

// The steps: an agent program ready, the macOS permissions on a Mac, a paired phone.
export function setupSteps(status: SetupStatus): boolean[] {
  const steps = [status.providers.some(providerReady)];
  if (status.platform === "macos")
    steps.push(status.accessibility, status.screen_recording, status.full_disk_access, status.automation === true);
  steps.push(status.paired_devices > 0);
  return steps;
}

// The restart guidance, by the first case that applies; null when no restart is needed.
export function restartGuidance(
  status: SetupStatus,
): { text: string; spinner?: boolean; button?: boolean } | null {
  if (!status.restart_needed) return null;
  if (status.restarting) return { text: "İzin alındı; Yarro Wells yeniden başlıyor", spinner: true };
  if (status.restart_tried) return { text: "Sistem Ayarları’nda Yarro Wells’u listeden kaldır ve yeniden ekle." };
  if (status.managed) return { text: "İzni uygulamak için Yarro Wells’u yeniden başlat.", button: true };
  return { text: "Yarro Wells’u bu bilgisayarda kapatıp aç." };
}
