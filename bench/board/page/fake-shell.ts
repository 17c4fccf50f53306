// Stands in for the window shell before any page module loads: every backend
// call answers with the to-do list the benchmark set last.

let reply = '{"tasks":[]}';

export function answerTasks(json: string): void {
  reply = json;
}

window.__TESSAVO__ = {
  invoke: async (command: string) => (command === "backend_request" ? { status: 200, body: reply } : null),
  listen: () => () => {},
};
