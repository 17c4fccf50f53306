import type { TaskRecord } from "../../../ui/src/tasks/records";

// A board of realistic to-dos: every column filled, evidence, tags, results.

const OWNERS = ["Priya", "Marco", "Lena", "", "Sam"];
const TOOLS = ["create_issue", "send_email", "none", "create_event"];
const STATUSES = ["pending", "pending", "approved", "executed", "pending", "approved", "executed", "failed"];

export function makeTasks(count: number): TaskRecord[] {
  return Array.from({ length: count }, (_, index) => {
    const status = STATUSES[index % STATUSES.length]!;
    const day = String(1 + (index % 28)).padStart(2, "0");
    const minute = String(index % 60).padStart(2, "0");
    const task: TaskRecord = {
      id: `t-${index}`,
      task: `Follow up on item ${index}: check the export timeout for large workspaces`,
      owner: OWNERS[index % OWNERS.length],
      suggested_action: index % 3 === 0 ? "Create an issue" : "",
      suggested_tool: TOOLS[index % TOOLS.length],
      context: `Weekly sync, ${day} March`,
      excerpt: `We saw the export time out again (item ${index}). Someone should check the export timeout for large workspaces before Friday.`,
      evidence: ["check the export timeout", "(item " + index + ")"],
      link: index % 5 === 0 ? `https://tracker.example/items/${index}` : "",
      tags: index % 2 === 0 ? ["engineering", "follow-up"] : ["customers"],
      status,
      created_at: `2026-03-${day}T09:${minute}:00Z`,
      tool_arguments: index % 4 === 0 ? { title: `Item ${index}`, repository: "acme/desktop" } : null,
      tool_argument_labels: {},
      execution_result: null,
    };
    if (status === "executed") {
      task.execution_result = index % 2 === 0
        ? { dry_run: true, needs_auth: false, server_id: "github", result: { headline: "Would call create_issue", fields: { title: `Item ${index}` }, url: "" } }
        : { dry_run: false, needs_auth: false, server_id: "github", result: { headline: `Created issue #${index}`, fields: { repository: "acme/desktop" }, url: `https://tracker.example/${index}` } };
    }
    if (status === "failed") task.execution_result = { dry_run: false, needs_auth: index % 16 === 7, server_id: "github", error: "The server asks you to sign in first.", result: null };
    return task;
  });
}
