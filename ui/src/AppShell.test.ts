import { render, screen } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";
import AppShell from "./AppShell.svelte";

describe("AppShell", () => {
  it("shows the product title", () => {
    render(AppShell);
    expect(screen.getByText("Tessavo")).toBeInTheDocument();
  });
});
