// The shell stand-in must exist before the page's modules read it.
import { answerTasks } from "./fake-shell";
import "../../../ui/src/app.css";
import { flushSync, mount, unmount } from "svelte";
import TaskBoard from "../../../ui/src/tasks/TaskBoard.svelte";
import { TaskStore } from "../../../ui/src/tasks/tasks.svelte";
import { makeTasks } from "./fixture";

// The board's benchmark, run by bench/board/run.py through WebDriver:
// window.__boardBench(options) resolves with every figure in milliseconds.

interface Options {
  count: number;
  renders: number;
  batches: number;
  perBatch: number;
}

const target = document.getElementById("board")!;
const settle = () => document.body.offsetHeight; // style and layout, done now
/** Resolves at the start of the next frame, once the page's own frame work is done. */
const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

async function firstRender(json: string): Promise<{ script: number; render: number; painted: number; complete: number }> {
  TaskStore.tasks = (JSON.parse(json) as { tasks: typeof TaskStore.tasks }).tasks;
  TaskStore.loadState = "ready";
  flushSync();
  const start = performance.now();
  const board = mount(TaskBoard, { target });
  flushSync();
  const script = performance.now() - start;
  settle();
  const render = performance.now() - start;
  await nextFrame();
  const painted = performance.now() - start;
  const total = TaskStore.tasks.length;
  while (target.querySelectorAll("[data-task-id]").length < total) await new Promise((resolve) => setTimeout(resolve, 0));
  settle();
  const complete = performance.now() - start;
  await unmount(board);
  return { script, render, painted, complete };
}

/** Ids of the cards whose DOM changed in `records`. */
function touchedCards(records: MutationRecord[]): string[] {
  const ids = new Set<string>();
  for (const record of records) {
    const node = record.target instanceof Element ? record.target : record.target.parentElement;
    const card = node?.closest("[data-task-id]");
    ids.add(card ? card.getAttribute("data-task-id")! : "(outside a card)");
  }
  return [...ids];
}

async function run(options: Options) {
  const tasks = makeTasks(options.count);
  const json = JSON.stringify({ tasks });
  answerTasks(json);

  for (let warm = 0; warm < 2; warm += 1) await firstRender(json);
  const renders: Awaited<ReturnType<typeof firstRender>>[] = [];
  for (let index = 0; index < options.renders; index += 1) renders.push(await firstRender(json));

  // Refreshes: one card's text changes each time. "store" is the board's refresh;
  // "replace" hands the parsed list over as new objects, re-rendering every card.
  TaskStore.tasks = [];
  await TaskStore.refresh();
  const board = mount(TaskBoard, { target });
  while (target.querySelectorAll("[data-task-id]").length < options.count) await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
  settle();
  // Records reach the callback at each microtask checkpoint (an awaited refresh
  // passes several); the rest are taken at the end of each refresh.
  let records: MutationRecord[] = [];
  const observer = new MutationObserver((delivered) => records.push(...delivered));
  observer.observe(target, { subtree: true, childList: true, characterData: true, attributes: true });
  let change = 0;
  const changed = () => {
    change += 1;
    const index = (change * 37) % options.count;
    tasks[index]!.context = `Weekly sync, change ${change}`;
    return { id: tasks[index]!.id, json: JSON.stringify({ tasks }) };
  };
  const ways = {
    store: async (next: string) => {
      answerTasks(next);
      await TaskStore.refresh();
    },
    replace: async (next: string) => {
      TaskStore.tasks = (JSON.parse(next) as { tasks: typeof tasks }).tasks;
    },
  };
  const perRefresh: Record<keyof typeof ways, number[]> = { store: [], replace: [] };
  const touched: Record<keyof typeof ways, string[][]> = { store: [], replace: [] };
  for (let batch = 0; batch < options.batches; batch += 1) {
    for (const way of ["store", "replace"] as const) {
      // Untimed: the store sees the list as last shown, so its timed refreshes
      // each change one card (the other way left it all-new records).
      if (way === "store") await ways.store(JSON.stringify({ tasks }));
      flushSync();
      let spent = 0;
      for (let step = 0; step < options.perBatch; step += 1) {
        const next = changed();
        observer.takeRecords();
        records = [];
        const start = performance.now();
        await ways[way](next.json);
        flushSync();
        settle();
        spent += performance.now() - start;
        const cards = touchedCards([...records, ...observer.takeRecords()]);
        if (step === 0) touched[way].push([next.id, ...cards]);
      }
      perRefresh[way].push(spent / options.perBatch);
    }
  }
  observer.disconnect();
  await unmount(board);
  return { renders, perRefresh, touched, cards: document.querySelectorAll("[data-task-id]").length };
}

(window as unknown as { __boardBench: typeof run }).__boardBench = run;
