import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";

import type { AppState } from "../app";
import { decimal, diskText, loadClass, memorySize, memoryText, percentOf, uptimeText } from "../lib/format";
import { decodeSnapshot, type SystemSnapshot } from "../lib/protocol";

const kPollEvery = 3_000;
const kSparkLength = 40;

function Bar({ percent, thin }: { percent: number; thin?: boolean }) {
  const load = loadClass(percent);
  return (
    <div class={["bar", thin ? "thin" : "", load].filter(Boolean).join(" ")}>
      <span style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} />
    </div>
  );
}

function Sparkline({ values }: { values: number[] }) {
  if (values.length < 2) return <svg class="spark" viewBox="0 0 100 24" />;
  const step = 100 / (kSparkLength - 1);
  const start = kSparkLength - values.length;
  const points = values.map((v, i) => `${((start + i) * step).toFixed(1)},${(24 - (v / 100) * 22 - 1).toFixed(1)}`);
  return (
    <svg class="spark" viewBox="0 0 100 24" preserveAspectRatio="none">
      <polyline points={points.join(" ")} />
    </svg>
  );
}

export function SystemPage({ app }: { app: AppState }) {
  const snapshot = useSignal<SystemSnapshot | null>(null);
  const history = useSignal<number[]>([]);

  // Polled while the page is shown and the connection is up.
  const connected = app.status.value === "connected";
  useEffect(() => {
    if (!connected) return;
    let live = true;
    const poll = async () => {
      const next = await app.attempt("system.snapshot", {}, decodeSnapshot);
      if (!live || !next) return;
      snapshot.value = next;
      history.value = [...history.value, next.cpu_percent].slice(-kSparkLength);
    };
    void poll();
    const timer = setInterval(poll, kPollEvery);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [connected]);

  const s = snapshot.value;
  return (
    <div class="page-inner machine-page">
      <header class="page-head">
        <h1>Sistem</h1>
        {s && <div class="sub mono">{[s.hostname, s.os_version, uptimeText(s.uptime_secs)].join(" · ")}</div>}
      </header>
      {s && (
        <>
          <section class="gauges">
            <div class={`gauge ${loadClass(s.cpu_percent)}`.trim()} data-gauge="cpu">
              <div class="gauge-label">İşlemci</div>
              <div class="gauge-value">
                {Math.round(s.cpu_percent)}
                <span class="unit">%</span>
              </div>
              <Bar percent={s.cpu_percent} />
              <div class="gauge-foot">
                <span>{`${s.cpu_count} çekirdek`}</span>
                <span>{`yük ${decimal(s.load_avg[0] ?? 0, 2)}`}</span>
              </div>
              <Sparkline values={history.value} />
            </div>
            <div class={`gauge ${loadClass(percentOf(s.memory_used, s.memory_total))}`.trim()} data-gauge="memory">
              <div class="gauge-label">Bellek</div>
              <div class="gauge-value">{memoryText(s.memory_used, s.memory_total)}</div>
              <Bar percent={percentOf(s.memory_used, s.memory_total)} />
              <div class="gauge-foot">
                <span>{`%${Math.round(percentOf(s.memory_used, s.memory_total))} kullanımda`}</span>
              </div>
            </div>
            {typeof s.battery_percent === "number" && (
              <div class="gauge" data-gauge="battery">
                <div class="gauge-label">Pil</div>
                <div class="gauge-value">
                  {Math.round(s.battery_percent)}
                  <span class="unit">%</span>
                </div>
                <div class="bar">
                  <span style={{ width: `${Math.max(0, Math.min(100, s.battery_percent))}%` }} />
                </div>
              </div>
            )}
          </section>
          <section class="storage">
            <h2>Depolama</h2>
            {s.disks.map((disk) => (
              <div class="disk-row" key={disk.mount}>
                <span class="mono">{disk.mount}</span>
                <span class="muted">{diskText(disk.used, disk.total)}</span>
                <Bar percent={percentOf(disk.used, disk.total)} />
              </div>
            ))}
          </section>
          <section class="procs">
            <h2>En çok kaynak kullanan işlemler</h2>
            <div class="proc proc-head">
              <span>İşlem</span>
              <span>CPU</span>
              <span>Bellek</span>
            </div>
            {s.top_processes.map((proc) => (
              <div class="proc" key={proc.pid}>
                <span>
                  {proc.name} <span class="muted mono">{`pid ${proc.pid}`}</span>
                </span>
                <span class="proc-cpu">
                  <span class="mono">{`${decimal(proc.cpu_percent)}%`}</span>
                  <div class={`proc-meter bar thin ${loadClass(proc.cpu_percent)}`.trim()}>
                    <span style={{ width: `${Math.min(100, proc.cpu_percent)}%` }} />
                  </div>
                </span>
                <span class="mono">{memorySize(proc.memory)}</span>
              </div>
            ))}
          </section>
        </>
      )}
    </div>
  );
}
