import { mount } from "svelte";
import "./app.css";
import AppShell from "./AppShell.svelte";

const target = document.getElementById("app");
if (!target) throw new Error("missing #app element");
mount(AppShell, { target });
