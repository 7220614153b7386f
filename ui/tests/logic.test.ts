// @vitest-environment jsdom
// The workspace's pure rules: default names, groups, workflow enabling, the
// point layers' file selection and the panel's derived texts.
import { describe, expect, it } from "vitest";
import type { LayerDto, LayerKind } from "../src/commands";
import { buttonLabel, formatLogArgs } from "../src/frame";
import { normaliseFailure } from "../src/ipc";
import {
  defaultLayerName,
  fileTooltip,
  formatRange,
  groupLayers,
  layerCheckState,
  projectName,
  toggleFileSelection,
  unmetNeed,
  visibleFromSelection,
  WORKFLOW,
} from "../src/logic";
import { layer } from "./layer-fixture";

// Shared with the other page tests, which import it from here.
export { layer };

describe("default layer names", () => {
  it.each([
    ["sensor", [], "Sensor 1"],
    ["sensor", [layer("sensor", "Sensor 1"), layer("sensor", "Sensor 3")], "Sensor 2"],
    ["wind", [layer("sensor", "Wind 1")], "Wind 1"], // another kind's names do not count
    ["boundaries", [layer("boundaries", "Boundary 1")], "Boundary 2"],
    ["plumes", [layer("plumes", "Plume 1"), layer("plumes", "Plume 2")], "Plume 3"],
    ["leaks", [layer("leaks", "leaks 1")], "Leaks 1"], // names compare exactly
  ] as [LayerKind, LayerDto[], string][])("%s among %j is %s", (kind, layers, name) => {
    expect(defaultLayerName(kind, layers)).toBe(name);
  });
});

it("groups layers by kind in the panel's fixed order, keeping list order", () => {
  const ls = [layer("plumes", "p"), layer("sensor", "s2"), layer("wind", "w"), layer("sensor", "s1")];
  const groups = groupLayers(ls);
  expect(groups.map((g) => g.title)).toEqual(["SENSOR", "BOUNDARIES", "WIND", "LEAKS", "PLUMES"]);
  expect(groups[0].layers.map((l) => l.name)).toEqual(["s2", "s1"]);
  expect(groups[1].layers).toEqual([]);
});

describe("workflow bar", () => {
  const entry = (id: string) => WORKFLOW.find((e) => e.id === id)!;
  const analysisIds = ["workflow-qc", "workflow-lateral", "workflow-wind", "workflow-survey-lines", "workflow-leaks"];

  it("has its entries, identifiers and dividers in order", () => {
    expect(WORKFLOW.map((e) => e.label)).toEqual([
      "Project", "Sensor", "Boundaries", "QC", "Lateral", "Est. wind", "Wind",
      "Lines", "Leaks", "Plume", "Flow rate", "Settings", "Ask support",
    ]);
    expect(WORKFLOW.filter((e) => e.dividerAfter).map((e) => e.label)).toEqual(["Project", "QC", "Flow rate"]);
  });

  it("disables every analysis of an empty project with the sensor need", () => {
    for (const id of [...analysisIds, "workflow-plume-q"]) {
      expect(unmetNeed(entry(id), [])).toBe("Needs a SENSOR layer");
    }
    for (const e of WORKFLOW.filter((e) => e.needs.length === 0)) expect(unmetNeed(e, [])).toBeNull();
  });

  it.each([
    [["sensor", "plumes"], "Needs a WIND layer"],
    [["sensor", "wind"], "Needs a PLUMES layer (with a polygon drawn)"],
    [["wind", "plumes"], "Needs a SENSOR layer"],
    [["sensor", "wind", "plumes"], null],
  ] as [LayerKind[], string | null][])("Flow rate with %j: %s", (kinds, need) => {
    const ls = kinds.map((k) => layer(k, k));
    expect(unmetNeed(entry("workflow-plume-q"), ls)).toBe(need);
    expect(unmetNeed(entry("workflow-qc"), ls)).toBe(kinds.includes("sensor") ? null : "Needs a SENSOR layer");
  });
});

describe("file selection of point layers", () => {
  const files = [1, 2, 3, 4, 5].map((fileIdx) => ({ fileIdx }));

  it("shows mixed, clear and ticked from the selection once files are loaded", () => {
    const s = layer("sensor", "s", { visible: false });
    expect(layerCheckState(s, files, [1, 2])).toBe("mixed");
    expect(layerCheckState(s, files, [])).toBe("clear");
    expect(layerCheckState(s, files, [1, 2, 3, 4, 5])).toBe("checked");
    expect(layerCheckState(s, undefined, [1])).toBe("clear"); // files not loaded: the flag
    expect(layerCheckState(layer("wind", "w"), files, [])).toBe("checked"); // other kinds: the flag
  });

  it("shift-click sets the range from the last clicked file to the opposite state", () => {
    // everything selected but 3 and 4; file 2 clicked last; shift-click the unselected 4
    expect(toggleFileSelection(files, [1, 2, 5], 4, 2, true)).toEqual([1, 2, 3, 4, 5]);
    // shift-click a selected file unselects the range
    expect(toggleFileSelection(files, undefined, 4, 2, true)).toEqual([1, 5]);
    // a plain click toggles one file, starting from all selected
    expect(toggleFileSelection(files, undefined, 3, null, false)).toEqual([1, 2, 4, 5]);
  });

  it("the visible flag follows the selection", () => {
    expect(visibleFromSelection(files, [])).toBe(false);
    expect(visibleFromSelection(files, [2])).toBe(true);
    expect(visibleFromSelection(files, undefined)).toBe(true);
    expect(visibleFromSelection([], undefined)).toBe(false);
  });
});

describe("panel texts", () => {
  it.each([
    [{ min: 0.004, max: 1523.7 }, "0.00 – 1524"],
    [{ min: 12.34, max: 99.99 }, "12.3 – 100.0"],
    [{ min: -150.5, max: null }, "-151 – —"],
    [null, "no values"],
  ])("range %j reads %s", (r, text) => {
    expect(formatRange(r)).toBe(text);
  });

  it("file tooltips name the algorithm of a generated layer", () => {
    expect(fileTooltip("<algorithm:leak_detection>")).toBe("Generated by leak detection");
    expect(fileTooltip("/data/flight 1.csv")).toBe("/data/flight 1.csv");
  });

  it("names a project by its folder's last component", () => {
    expect(projectName("/home/ana/surveys/site-a/")).toBe("site-a");
    expect(projectName("C:\\surveys\\site-b")).toBe("site-b");
  });
});

describe("frame", () => {
  const el = (html: string) => {
    const d = document.createElement("div");
    d.innerHTML = html;
    return d.firstElementChild!;
  };

  it("labels a pressed button by accessible label, title or tooltip, text or 'unnamed'", () => {
    expect(buttonLabel(el('<button aria-label="workflow-qc">QC</button>'))).toBe("workflow-qc");
    expect(buttonLabel(el('<button title="Reload">↻</button>'))).toBe("Reload");
    expect(buttonLabel(el('<button data-tip="Reload">↻</button>'))).toBe("Reload");
    expect(buttonLabel(el("<button>  Open Project…  </button>"))).toBe("Open Project…");
    expect(buttonLabel(el("<button></button>"))).toBe("unnamed");
    expect(buttonLabel(el(`<button>${"x".repeat(100)}</button>`))).toBe("x".repeat(80));
  });

  it("formats console arguments for the log", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(formatLogArgs(["a", new TypeError("bad"), { n: 1 }, 3, undefined])).toBe(
      'a TypeError: bad {"n":1} 3 undefined',
    );
    expect(formatLogArgs([cyclic])).toBe("[object Object]");
  });

  it("normalises failures: error objects stay, anything else is Unknown", () => {
    expect(normaliseFailure({ kind: "Core", message: "core: x" })).toEqual({ kind: "Core", message: "core: x" });
    expect(normaliseFailure("Command layer_lis not found")).toEqual({
      kind: "Unknown",
      message: "Command layer_lis not found",
    });
  });
});
