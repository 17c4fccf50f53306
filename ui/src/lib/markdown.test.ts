import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell } from "../../tests/shell";

afterEach(removeFakeShell);

async function freshMarkdown() {
  // The shell's presence is read when the modules load: load them (and the renderer,
  // which must share their Svelte runtime) afresh.
  vi.resetModules();
  const markdown = await import("./markdown");
  const view = (await import("../components/MarkdownView.svelte")).default;
  const { render, fireEvent } = await import("@testing-library/svelte");
  return { ...markdown, MarkdownView: view, render, fireEvent };
}

describe("renderMarkdown", () => {
  it.each([
    { name: "empty text", text: "", html: "" },
    { name: "missing text", text: undefined, html: "" },
    { name: "a single line feed is a line break", text: "one\ntwo", html: "<p>one<br>two</p>\n" },
    { name: "a GitHub-style strike", text: "~~gone~~", html: "<p><del>gone</del></p>\n" },
    { name: "a list", text: "- a\n- b", html: "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n" },
  ])("$name", async ({ text, html }) => {
    const { renderMarkdown } = await freshMarkdown();
    expect(renderMarkdown(text)).toBe(html);
  });

  it.each([
    { name: "a script element", text: "hi <script>window.pwned = 1</script>", absent: ["<script", "pwned"] },
    { name: "an event handler", text: '<img src="x.png" onerror="window.pwned = 1">', absent: ["onerror", "pwned"] },
    { name: "a javascript: link", text: "[click](javascript:window.pwned=1)", absent: ["javascript:", "pwned"] },
    { name: "a raw javascript: anchor", text: '<a href="JavaScript:alert(1)">x</a>', absent: ["javascript:", "alert"] },
    { name: "an inline frame", text: '<iframe src="https://example.com"></iframe>', absent: ["<iframe"] },
    { name: "a form that posts away", text: '<form action="https://evil.example"><button>go</button></form>', absent: ["<form", "evil"] },
  ])("removes $name", async ({ text, absent }) => {
    const { renderMarkdown } = await freshMarkdown();
    const html = renderMarkdown(text).toLowerCase();
    for (const piece of absent) expect(html).not.toContain(piece.toLowerCase());
  });

  it("keeps a plain web link", async () => {
    const { renderMarkdown } = await freshMarkdown();
    expect(renderMarkdown("[docs](https://example.com/a?b=1)")).toBe('<p><a href="https://example.com/a?b=1">docs</a></p>\n');
  });
});

describe("MarkdownView links", () => {
  it.each([
    { name: "a web link", href: "https://example.com/x", opened: ["https://example.com/x"] },
    { name: "a mail link", href: "mailto:ana@example.com", opened: ["mailto:ana@example.com"] },
    { name: "a relative link", href: "/settings", opened: [] },
    { name: "a file link", href: "file:///etc/passwd", opened: [] },
  ])("a click on $name never navigates and opens only what the opener takes", async ({ href, opened }) => {
    const shell = installFakeShell({ "opener.open_url": () => null });
    const { MarkdownView, render } = await freshMarkdown();
    const { container } = render(MarkdownView, { text: `see [here](${href})` });
    // The renderer arrives on first use.
    const link = await vi.waitFor(() => container.querySelector("a") ?? Promise.reject(new Error("no link yet")));
    const click = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
    link.dispatchEvent(click);
    // A link the sanitiser emptied cannot navigate; any other click is taken from the page.
    expect(click.defaultPrevented || !link.hasAttribute("href")).toBe(true);
    // The opener's page interface loads on first use: let that finish before looking.
    await (await import("./plugins")).loadOpener();
    await vi.waitFor(() => expect(shell.calls("opener.open_url").map((args) => args.url)).toEqual(opened));
  });

  // Every link element counts, in any namespace the sanitiser lets through: the click lands
  // on the text inside it.
  it.each([
    {
      name: "an SVG link (xlink:href)",
      text: '<svg><a xlink:href="http://127.0.0.1:9/evil"><text>notes</text></a></svg>',
      clicked: "text",
      opened: ["http://127.0.0.1:9/evil"],
    },
    {
      name: "an SVG link (href)",
      text: '<svg><a href="https://example.com/svg"><text>notes</text></a></svg>',
      clicked: "text",
      opened: ["https://example.com/svg"],
    },
    {
      name: "an SVG link to a file",
      text: '<svg><a xlink:href="file:///etc/passwd"><text>notes</text></a></svg>',
      clicked: "text",
      opened: [],
    },
    {
      name: "an image map area",
      text: '<img usemap="#m" alt="map" src="data:,"><map name="m"><area href="https://example.com/area" alt="area"></map>',
      clicked: "area",
      opened: ["https://example.com/area"],
    },
    {
      name: "an HTML link around other elements",
      text: '<a href=" https://example.com/nested "><strong><em>deep</em></strong></a>',
      clicked: "em",
      opened: ["https://example.com/nested"],
    },
  ])("a click inside $name never navigates", async ({ text, clicked, opened }) => {
    const shell = installFakeShell({ "opener.open_url": () => null });
    const { MarkdownView, render } = await freshMarkdown();
    const { container } = render(MarkdownView, { text });
    // The renderer arrives on first use; the sanitiser must keep the element.
    const target = await vi.waitFor(
      () => container.querySelector(clicked) ?? Promise.reject(new Error(`no ${clicked} kept`)),
    );
    const click = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
    target.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await (await import("./plugins")).loadOpener();
    await vi.waitFor(() => expect(shell.calls("opener.open_url").map((args) => args.url)).toEqual(opened));
  });

  it("a middle click on a link opens nothing and navigates nowhere", async () => {
    const shell = installFakeShell({ "opener.open_url": () => null });
    const { MarkdownView, render, fireEvent } = await freshMarkdown();
    const { container } = render(MarkdownView, { text: "[x](https://example.com/)" });
    const link = await vi.waitFor(() => container.querySelector("a") ?? Promise.reject(new Error("no link yet")));
    const click = new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await fireEvent.click(container.querySelector("p")!);
    await (await import("./plugins")).loadOpener();
    expect(shell.calls("opener.open_url")).toEqual([]);
  });

  it("shows the text as it is, under the reason, when the renderer cannot be loaded", async () => {
    vi.resetModules();
    vi.doMock("./markdown", () => {
      throw new Error("Importing a module script failed.");
    });
    try {
      const view = (await import("../components/MarkdownView.svelte")).default;
      const { render, screen } = await import("@testing-library/svelte");
      const { container } = render(view, { text: "**bold** <script>window.pwned = 1</script>" });
      const alert = await screen.findByRole("alert");
      expect(alert.textContent).toContain("Couldn't load the text formatter:");
      expect(container.textContent).toContain("**bold** <script>window.pwned = 1</script>");
      expect(container.querySelector("script, strong")).toBeNull();
    } finally {
      vi.doUnmock("./markdown");
    }
  });
});
