import { useLayoutEffect, useRef, useState } from "react";
import { cssVar } from "../theme/tokens";
import type { LaneStatus } from "./state";

export const RAIL_HEIGHT = 64;
const LANE_X = 78;
const BEND_X = 93;
const MERGE_X = 119;
const ROW_Y = 32;
const CAPTION_Y = 47;
const LANE_Y = [12, 32, 52] as const;
const LANE_LABELS = ["Наборы", "Выгрузка 1С", "Техкарты"] as const;
const NODE_CAPTIONS = ["Структура", "Проверка", "Предпросмотр"] as const;
const STEP_NAMES = ["Файлы", "Структура", "Проверка", "Предпросмотр", "Готово"] as const;

const MUTED = "var(--color-muted)";
const INK_2 = "var(--color-ink-2)";

export interface RailLayout {
  width: number;
  /** x of the three nodes. */
  nodes: [number, number, number];
  /** x where the check mark starts. */
  check: number;
  checkCaption: number;
  allCaptions: boolean;
}

// Halves round upward, as everywhere in the rail.
const round = (v: number) => Math.floor(v + 0.5);

export function railLayout(measured: number): RailLayout {
  const width = round(Math.min(640, Math.max(300, measured)));
  const check = width - 54;
  const spacing = (check - MERGE_X) / 4;
  const node = (k: number) => round(MERGE_X + spacing * k);
  return { width, nodes: [node(1), node(2), node(3)], check, checkCaption: check + 20, allCaptions: spacing >= 96 };
}

/** The rail's width follows its container; a measurement of 0 keeps the last width. */
function useRailWidth() {
  const ref = useRef<HTMLDivElement>(null);
  const [measured, setMeasured] = useState(640);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const take = (w: number) => {
      if (w > 0) setMeasured(w);
    };
    take(el.getBoundingClientRect().width);
    const observer = new ResizeObserver((entries) => {
      for (const e of entries) take(e.contentRect.width);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return { ref, measured };
}

export interface ProgressRailProps {
  /** 0..4: files, structure, check, preview, done. */
  progress: number;
  /** Lane statuses of sets, prices and technological cards. */
  lanes: readonly [LaneStatus, LaneStatus, LaneStatus];
  busy: boolean;
}

function laneColour(lane: number, status: LaneStatus, progress: number): string {
  const own = lane === 1 ? cssVar.cobalt : cssVar.graphite;
  if (progress === 0) {
    if (status === "error") return cssVar.danger;
    return status === "empty" ? cssVar.rail : own;
  }
  return lane === 0 && status === "empty" ? cssVar.rail : own;
}

function lanePath(y: number): string {
  if (y === ROW_Y) return `M${LANE_X} ${y} H${MERGE_X}`;
  const mid = (BEND_X + MERGE_X) / 2;
  return `M${LANE_X} ${y} H${BEND_X} C${mid} ${y} ${mid} ${ROW_Y} ${MERGE_X} ${ROW_Y}`;
}

export function ProgressRail({ progress, lanes, busy }: ProgressRailProps) {
  const { ref, measured } = useRailWidth();
  const layout = railLayout(measured);
  const { width, nodes, check, checkCaption, allCaptions } = layout;
  const before = progress === 0;
  const points = [MERGE_X, ...nodes, check];
  const current = Math.min(progress, 4) + 1;

  return (
    <div ref={ref} className="w-full min-w-0" data-rail-width={width}>
      <svg width={width} height={RAIL_HEIGHT} viewBox={`0 0 ${width} ${RAIL_HEIGHT}`} aria-hidden="true" className="block overflow-visible">
        {LANE_Y.map((y, lane) => {
          const status = lanes[lane];
          const colour = laneColour(lane, status, progress);
          const dashed = lane === 0 && status === "empty";
          const hollow = before && status === "empty";
          const label = before && status === "error" ? cssVar.danger : status === "empty" ? MUTED : INK_2;
          return (
            <g key={lane} data-lane={lane} data-colour={colour}>
              <text x={LANE_X - 10} y={y} textAnchor="end" dominantBaseline="central" fontSize={11} fill={label}>
                {LANE_LABELS[lane]}
              </text>
              <path
                d={lanePath(y)}
                fill="none"
                stroke={colour}
                strokeWidth={2}
                strokeLinecap="round"
                strokeDasharray={dashed ? "2 5" : undefined}
                className="rail-path"
              />
              <circle
                cx={LANE_X}
                cy={y}
                r={4.5}
                fill={hollow ? cssVar.surface : colour}
                stroke={colour}
                strokeWidth={hollow ? 1.5 : 0}
                className={before && status === "busy" ? "rail-dot-busy" : undefined}
              />
            </g>
          );
        })}
        {points.slice(0, -1).map((x, k) => (
          <path
            key={k}
            data-segment={k}
            d={`M${x} ${ROW_Y} H${points[k + 1]}`}
            stroke={progress >= k + 1 ? cssVar.cobalt : cssVar.rail}
            strokeWidth={2}
            className="rail-path"
          />
        ))}
        {nodes.map((x, i) => {
          const k = i + 1;
          const passed = progress > k;
          const isCurrent = progress === k;
          const showCaption = allCaptions || isCurrent;
          return (
            <g key={k} data-node={k} data-state={passed ? "passed" : isCurrent ? "current" : "future"}>
              {passed ? (
                <circle cx={x} cy={ROW_Y} r={5} fill={cssVar.cobalt} />
              ) : isCurrent ? (
                <circle cx={x} cy={ROW_Y} r={6} fill={cssVar.surface} stroke={cssVar.cobalt} strokeWidth={3} className={busy ? "rail-dot-busy" : undefined} />
              ) : (
                <circle cx={x} cy={ROW_Y} r={5} fill={cssVar.surface} stroke={cssVar.rail} strokeWidth={2} />
              )}
              {showCaption && (
                <text
                  x={x}
                  y={CAPTION_Y}
                  textAnchor="middle"
                  dominantBaseline="hanging"
                  fontSize={11}
                  fontWeight={isCurrent ? 600 : 400}
                  fill={isCurrent ? cssVar.graphite : passed ? INK_2 : MUTED}
                >
                  {NODE_CAPTIONS[i]}
                </text>
              )}
            </g>
          );
        })}
        <polyline points={`${check},32 ${check + 12},44 ${check + 36},20`} fill="none" stroke={cssVar.rail} strokeWidth={2.5} strokeLinecap="round" strokeLinejoin="round" />
        {progress >= 4 && (
          <polyline
            points={`${check},32 ${check + 12},44 ${check + 36},20`}
            fill="none"
            stroke={cssVar.cobalt}
            strokeWidth={2.5}
            strokeLinecap="round"
            strokeLinejoin="round"
            className="rail-check"
            data-done="true"
          />
        )}
        {(allCaptions || progress >= 4) && (
          <text
            x={checkCaption}
            y={CAPTION_Y}
            textAnchor="middle"
            dominantBaseline="hanging"
            fontSize={11}
            fontWeight={progress >= 4 ? 600 : 400}
            fill={progress >= 4 ? cssVar.cobalt : MUTED}
          >
            Готово
          </text>
        )}
      </svg>
      <ol className="sr-only" aria-label="Ход пересчёта">
        {STEP_NAMES.map((name, i) => {
          const k = i + 1;
          return (
            <li key={name} aria-current={k === current ? "step" : undefined}>
              {`Шаг ${k} из 5: ${name}${k < current ? " — пройден" : ""}`}
            </li>
          );
        })}
      </ol>
    </div>
  );
}
