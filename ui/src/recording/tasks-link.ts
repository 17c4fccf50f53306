// A finished recording adds to-dos, so the recorder refreshes the to-do list
// after a stop. Wired to the to-do store once that store exists.
export async function refreshTasks(): Promise<void> {}
