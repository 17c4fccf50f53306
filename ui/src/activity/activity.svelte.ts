import { apiRequest } from "../lib/api";
import { formatBytes, formatDuration } from "../lib/format";
import { repeatEvery } from "../lib/poll";

// The activity panel's figures: memory and disk use from GET /metrics, and
// statistics over the saved sessions, refreshed every few seconds while shown.

export interface MetricsReply {
  memory?: {
    backend?: { total_bytes?: number } | null;
    peak_rss_bytes?: number;
    ui?: { bytes?: number; name?: string } | null;
    metric?: string;
    source?: string;
    mlx?: { active_bytes?: number; cache_bytes?: number } | null;
    system_used_bytes?: number;
    system_total_bytes?: number;
    system_percent?: number;
  } | null;
  disk?: {
    total_bytes?: number;
    free_bytes?: number;
    percent?: number;
    app_total_bytes?: number;
    app_bundle_bytes?: number | null;
    models_bytes?: number;
    output_dir?: string;
    output_dir_bytes?: number;
  } | null;
  engine?: {
    memory_bytes?: number;
    models_bytes?: number;
    self_bytes?: number;
    children_bytes?: number;
  } | null;
}

interface SessionFigures {
  meta?: { duration_seconds?: number; words_total?: number } | null;
}

/** What the statistics need of the session list. */
export interface SessionTotals {
  count: number;
  seconds: number;
  words: number;
}

export const ACTIVITY_REFRESH_MS = 3000;
export const MAX_SAMPLES = 120;
const MIB = 1_048_576;

const number = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function sessionTotals(sessions: readonly SessionFigures[] | undefined): SessionTotals {
  let seconds = 0;
  let words = 0;
  for (const session of sessions ?? []) {
    seconds += number(session.meta?.duration_seconds);
    words += number(session.meta?.words_total);
  }
  return { count: sessions?.length ?? 0, seconds, words };
}

/** The backend's memory: its total, or its peak resident size when the total is missing. */
function backendBytes(metrics: MetricsReply): number | undefined {
  return metrics.memory?.backend?.total_bytes ?? metrics.memory?.peak_rss_bytes;
}

/** One memory sample in MiB (backend + UI + engine), or undefined when all three are missing or zero. */
export function memorySample(metrics: MetricsReply): number | undefined {
  const total = number(backendBytes(metrics)) + number(metrics.memory?.ui?.bytes) + number(metrics.engine?.memory_bytes);
  return total > 0 ? total / MIB : undefined;
}

export class ActivityStore {
  metrics = $state.raw<MetricsReply | null>(null);
  totals = $state.raw<SessionTotals | null>(null);
  samples = $state.raw<number[]>([]);
  #stop: (() => void) | undefined;
  #round = 0;

  /** One round now and then every ACTIVITY_REFRESH_MS until `stop`. */
  start(): void {
    this.#stop ??= repeatEvery(() => this.tick(), ACTIVITY_REFRESH_MS);
  }

  /** Stop the refresh; replies still on their way are dropped. */
  stop(): void {
    this.#stop?.();
    this.#stop = undefined;
    this.#round += 1;
  }

  async tick(): Promise<void> {
    const round = ++this.#round;
    try {
      const metrics = await apiRequest<MetricsReply | null>("/metrics", { silent: true });
      if (round === this.#round && metrics) {
        this.metrics = metrics;
        const sample = memorySample(metrics);
        if (sample !== undefined) this.samples = [...this.samples, sample].slice(-MAX_SAMPLES);
      }
    } catch {
      // keeps the previous figures
    }
    try {
      const reply = await apiRequest<{ sessions?: SessionFigures[] } | null>("/sessions", { silent: true });
      if (round === this.#round) this.totals = sessionTotals(reply?.sessions);
    } catch {
      // keeps the previous figures
    }
  }
}

export interface FigureRow {
  label: string;
  value: string;
}

const DASH = "—";

/** The session statistics rows; `tasks` is the number of to-dos on the board. */
export function sessionStatistics(totals: SessionTotals, tasks: number): FigureRow[] {
  const { count, seconds, words } = totals;
  return [
    { label: "Sessions recorded", value: String(count) },
    { label: "Meeting time captured", value: seconds > 0 ? formatDuration(seconds) : DASH },
    { label: "Avg session length", value: seconds > 0 && count > 0 ? formatDuration(seconds / count) : DASH },
    { label: "Words transcribed", value: words.toLocaleString() },
    { label: "Tasks per session", value: count > 0 ? (tasks / count).toFixed(1) : DASH },
    { label: "Tasks per hour of audio", value: seconds > 0 ? (tasks / (seconds / 3600)).toFixed(1) : DASH },
    { label: "Est. time saved", value: words > 0 ? formatDuration((words / 40) * 60) : DASH },
  ];
}

export const PIPELINE_STATUSES = ["pending", "approved", "executed", "rejected"] as const;

/** How many to-dos have each pipeline status. */
export function pipelineCounts(tasks: readonly { status?: string }[]): { status: string; label: string; count: number }[] {
  return PIPELINE_STATUSES.map((status) => ({
    status,
    label: status[0]!.toUpperCase() + status.slice(1),
    count: tasks.filter((task) => task.status === status).length,
  }));
}

export interface MemoryFigures {
  systemText: string;
  systemPercent: number;
  totalLabel: string;
  totalText: string;
  rows: FigureRow[];
}

export function memoryFigures(metrics: MetricsReply | null): MemoryFigures {
  const memory = metrics?.memory ?? {};
  const engine = metrics?.engine;
  const backend = metrics ? backendBytes(metrics) : undefined;
  const ui = memory.ui?.bytes;
  const kind = memory.metric === "phys_footprint" ? "footprint" : memory.source === "resource" ? "peak RSS" : "RSS";
  const present = [backend, ui, engine?.memory_bytes].filter((value): value is number => typeof value === "number");
  const rows: FigureRow[] = [
    { label: "Backend", value: formatBytes(backend) },
    { label: memory.ui?.name ? `UI process (${memory.ui.name})` : "UI process", value: formatBytes(ui) },
  ];
  if (engine) {
    rows.push(
      { label: "Local AI engine", value: typeof engine.memory_bytes === "number" ? formatBytes(engine.memory_bytes) : "— (idle)" },
      { label: "· model in memory", value: formatBytes(number(engine.children_bytes)) },
      { label: "· engine process", value: formatBytes(number(engine.self_bytes)) },
    );
  }
  if (memory.mlx) {
    rows.push(
      { label: "STT engine, in use (MLX)", value: formatBytes(memory.mlx.active_bytes) },
      { label: "STT engine, cached (MLX)", value: formatBytes(memory.mlx.cache_bytes) },
    );
  }
  const hasTotal = typeof memory.system_total_bytes === "number";
  return {
    systemText: hasTotal
      ? `${formatBytes(memory.system_used_bytes)} / ${formatBytes(memory.system_total_bytes)} (${number(memory.system_percent)}%)`
      : "n/a",
    systemPercent: hasTotal ? number(memory.system_percent) : 0,
    totalLabel: `App total (${kind})`,
    totalText: present.length > 0 ? formatBytes(present.reduce((sum, value) => sum + value, 0)) : DASH,
    rows,
  };
}

export interface DiskFigures {
  volumeText: string;
  volumePercent: number;
  footprintText: string;
  rows: FigureRow[];
  outputDir: string;
}

export function diskFigures(metrics: MetricsReply | null): DiskFigures {
  const disk = metrics?.disk ?? {};
  const engine = metrics?.engine;
  const hasTotal = typeof disk.total_bytes === "number";
  const rows: FigureRow[] = [
    { label: "Saved data", value: formatBytes(disk.output_dir_bytes) },
    { label: "Speech models", value: formatBytes(disk.models_bytes) },
  ];
  if (engine) rows.push({ label: "AI models (downloaded)", value: formatBytes(number(engine.models_bytes)) });
  rows.push({
    label: "App install",
    value: typeof disk.app_bundle_bytes === "number" ? formatBytes(disk.app_bundle_bytes) : "— (dev run)",
  });
  return {
    volumeText: hasTotal ? `${formatBytes(disk.free_bytes)} free of ${formatBytes(disk.total_bytes)}` : "n/a",
    volumePercent: hasTotal ? number(disk.percent) : 0,
    footprintText: formatBytes(number(disk.app_total_bytes) + number(engine?.models_bytes)),
    rows,
    outputDir: disk.output_dir ?? "",
  };
}

/** The memory chart's polyline points in a 320 x 48 area, or "" with fewer than two samples. */
export function chartPoints(samples: readonly number[]): string {
  if (samples.length < 2) return "";
  const min = Math.min(...samples);
  const max = Math.max(...samples);
  const range = max - min || 1;
  const last = samples.length - 1;
  return samples
    .map((sample, index) => {
      const x = 4 + (index / last) * 312;
      const y = 44 - ((sample - min) / range) * 40;
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join(" ");
}

export type UsageLevel = "danger" | "warning" | "normal";

/** A usage bar's fill (0 to 100) and colour. */
export function usageBar(percent: number): { width: number; level: UsageLevel } {
  const width = Math.min(100, Math.max(0, Number.isFinite(percent) ? percent : 0));
  return { width, level: width >= 90 ? "danger" : width >= 75 ? "warning" : "normal" };
}
