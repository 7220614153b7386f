// @vitest-environment jsdom
// What the map computes without the renderer: colour window and ramp,
// radii, compass names, wind arrow size, label limit, flux normalisation,
// the wind rose, tile addresses, fitting, stacking and the hover popup.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MapGeoJSONFeature } from "maplibre-gl";
// The renderer's own filter compiler, which throws on a filter it refuses.
import { createExpression, featureFilter } from "@maplibre/maplibre-gl-style-spec";
import type { LayerDto } from "../src/commands";
import { hintSections, renderHint } from "../src/map/hints";
import { rangesPending, stackOrder, windowOf, type MapInputs } from "../src/map/layers";
import { previewGestures, previewTransform, WHEEL_SETTLE_MS } from "../src/map/preview";
import {
  colorWindow,
  compassName,
  fileFilterExpr,
  fitPlan,
  metersToPixels,
  namedColor,
  normaliseFlux,
  plumeLabelText,
  radiusExpr,
  rampColor,
  rampColorExpr,
  sensorLabelsAllowed,
  sensorLabelText,
  SORT_LEVELS,
  sortKeyExpr,
  tileUrl,
  windArrowScale,
  windIconSizeExpr,
  windLabelText,
} from "../src/map/style";
import { onTop, restack, setMap } from "../src/map/map-instance";
import { fnv1a32, holdTileFrames, HOLD_MS, presentSettledFrames, QUIET_MS } from "../src/map/webview";
import { tileDots, tileLocalToLngLat } from "../src/map/tile-geo";
import { parseRose, roseLegend, roseWedges, ROSE_RADIUS } from "../src/map/wind-rose";
import { NEW_VIEW, type LayerView } from "../src/state/layers";
import { layer as makeLayer } from "./logic.test";

function layer(o: Partial<LayerDto> & { id: number; kind: LayerDto["kind"] }): LayerDto {
  return makeLayer(o.kind, o.name ?? `Layer ${o.id}`, o);
}

describe("colour window", () => {
  it.each([
    ["no layer", [], { min: 0, max: 1000 }],
    ["only nulls", [{ min: null, max: null }, null], { min: 0, max: 1000 }],
    ["not finite", [{ min: NaN, max: Infinity }], { min: 0, max: 1000 }],
    ["one layer", [{ min: 2, max: 9 }], { min: 2, max: 9 }],
    ["union of layers", [{ min: 2, max: 9 }, { min: -1, max: 4 }], { min: -1, max: 9 }],
    ["all values equal", [{ min: 5, max: 5 }], { min: 5, max: 6 }],
    ["max below min", [{ min: 5, max: 3 }], { min: 5, max: 6 }],
  ])("%s", (_, ranges, expected) => {
    expect(colorWindow(ranges)).toEqual(expected);
  });

  it("takes only visible point layers", () => {
    const inputs = mapInputs(
      [
        layer({ id: 1, kind: "sensor" }),
        layer({ id: 2, kind: "sensor", visible: false }),
        layer({ id: 3, kind: "wind" }),
      ],
      { 1: ranged(10, 20), 2: ranged(0, 500), 3: ranged(-5, 900) },
    );
    expect(windowOf(inputs)).toEqual({ min: 10, max: 20 });
  });
});

describe("colour ramp", () => {
  const win = { min: 0, max: 100 };
  it.each([
    ["bottom", "rainbow", 0, [0x1d, 0x3a, 0xa9]],
    ["a stop", "rainbow", 50, [0x3c, 0xd4, 0x5f]],
    ["top", "rainbow", 100, [0xd7, 0x20, 0x20]],
    ["below the window clamps", "rainbow", -40, [0x1d, 0x3a, 0xa9]],
    ["above the window clamps", "rainbow", 400, [0xd7, 0x20, 0x20]],
    // halfway between #1d3aa9 and #11c2ff, rounded per channel
    ["between stops", "rainbow", 12.5, [23, 126, 212]],
    ["blackhot middle", "blackhot", 50, [128, 128, 128]],
    ["no value", "rainbow", null, [0x9a, 0xa0, 0xa6]],
    ["not a number", "blackhot", "12", [0x9a, 0xa0, 0xa6]],
  ] as const)("%s", (_, palette, value, rgb) => {
    expect(rampColor(palette, win, value)).toEqual(rgb);
  });

  it("places the renderer's stops over the window, grey without a value", () => {
    const e = rampColorExpr("rainbow", { min: 10, max: 30 });
    expect(e[0]).toBe("case");
    expect(e[3]).toBe("#9aa0a6");
    expect(e[2]).toEqual([
      "interpolate", ["linear"], ["get", "value"],
      10, "#1d3aa9", 15, "#11c2ff", 20, "#3cd45f", 25, "#f3c12c", 30, "#d72020",
    ]);
  });

  it("colours every feature of an all-equal layer at the bottom", () => {
    const win = colorWindow([{ min: 7, max: 7 }]);
    expect(rampColor("rainbow", win, 7)).toEqual([0x1d, 0x3a, 0xa9]);
  });
});

describe("draw order", () => {
  // The renderer's own evaluation of the key for a feature's value.
  const keyOf = (win: { min: number; max: number }) => {
    const e = createExpression(sortKeyExpr(win));
    if (e.result !== "success") throw new Error(JSON.stringify(e.value));
    return (value: unknown) =>
      e.value.evaluate({ zoom: 0 }, { type: "Point", properties: value === undefined ? {} : { value } } as never);
  };

  it.each([
    ["no value, below all", undefined, -1],
    ["a text, below all", "12", -1],
    ["the bottom", 10, 0],
    ["below the window, at the bottom", -5, 0],
    ["the middle", 20, SORT_LEVELS / 2],
    ["the top", 30, SORT_LEVELS - 1],
    ["above the window, at the top", 400, SORT_LEVELS - 1],
  ])("%s", (_, value, key) => {
    expect(keyOf({ min: 10, max: 30 })(value)).toBe(key);
  });

  it("rises with the value, in few levels whose colours differ by a couple of units", () => {
    const win = { min: 5, max: 1206.7 };
    const key = keyOf(win);
    const levels = new Map<number, number[][]>();
    let last = -Infinity;
    for (let v = win.min; v <= win.max; v += 0.37) {
      const k = key(v) as number;
      expect(k).toBeGreaterThanOrEqual(last);
      last = k;
      const rgb = rampColor("rainbow", win, v);
      levels.set(k, [...(levels.get(k) ?? []), rgb]);
    }
    expect(levels.size).toBeLessThanOrEqual(SORT_LEVELS);
    for (const colours of levels.values()) {
      for (const c of [0, 1, 2]) {
        const channel = colours.map((rgb) => rgb[c]);
        expect(Math.max(...channel) - Math.min(...channel)).toBeLessThanOrEqual(3);
      }
    }
  });
});

describe("radius", () => {
  it("pixels mode follows the zoom stops", () => {
    expect(radiusExpr("pixels", 3)).toEqual([
      "interpolate", ["linear"], ["zoom"], 8, 1.5, 12, 2.5, 14, 3.5, 16, 5, 18, 7, 20, 10,
    ]);
    expect(radiusExpr(null, null)).toEqual(radiusExpr("pixels", null));
  });

  it("meters mode gives metres × 2^zoom / 156543.03 at each zoom 0 … 22", () => {
    const e = radiusExpr("meters", 2) as number[];
    const stops = e.slice(3);
    expect(stops.length).toBe(46);
    expect(stops[0]).toBe(0);
    expect(stops[1]).toBeCloseTo(2 / 156543.03, 12);
    expect(stops[44]).toBe(22);
    expect(stops[45]).toBeCloseTo((2 * 2 ** 22) / 156543.03, 6);
    expect(metersToPixels(1, 20)).toBeCloseTo(6.698, 3);
  });

  it("meters mode without a usable radius takes 1 m", () => {
    expect(radiusExpr("meters", null)).toEqual(radiusExpr("meters", 1));
    expect(radiusExpr("meters", -3)).toEqual(radiusExpr("meters", 1));
  });
});

describe("compass names", () => {
  it.each([
    [0, "N"],
    [11.24, "N"],
    [11.25, "NNE"],
    [45, "NE"],
    [90, "E"],
    [180, "S"],
    [270, "W"],
    [348.74, "NNW"],
    [348.75, "N"],
    [350, "N"],
    [359.9, "N"],
    [-10, "N"],
    [720 + 90, "E"],
  ])("%s° is %s", (deg, name) => {
    expect(compassName(deg)).toBe(name);
  });
});

describe("wind arrows", () => {
  it.each([
    [5, 14, 1],
    [10, 16, 4],
    [5, 16, 2],
    [5, 12, 0.5],
    [0, 18, 0],
  ])("%s m/s at zoom %s scales the image by %s", (speed, zoom, scale) => {
    expect(windArrowScale(speed, zoom)).toBeCloseTo(scale, 10);
  });

  it("a 10 m/s arrow is 100 px at zoom 16", () => {
    expect(25 * windArrowScale(10, 16)).toBeCloseTo(100, 10);
  });

  it("the renderer's size has a stop at every zoom 0 … 22", () => {
    const e = windIconSizeExpr();
    expect(e.length).toBe(3 + 2 * 23);
    expect(e[3 + 2 * 14]).toBe(14);
    expect(e[4 + 2 * 14]).toEqual(["*", ["/", ["to-number", ["get", "speed_ms"], 0], 5], Math.SQRT2 ** 0]);
  });

  it("labels speed and direction with the compass point", () => {
    expect(windLabelText(4.26, 350)).toBe("4.3 m/s\n350° (N)");
    expect(windLabelText(null, 10)).toBeNull();
  });
});

describe("labels", () => {
  it.each([
    [0, true],
    [99, true],
    [100, false],
    [5000, false],
  ])("%s rows: labels %s", (rows, allowed) => {
    expect(sensorLabelsAllowed(rows)).toBe(allowed);
  });

  it("writes coordinates to 6 decimals and the value to 1, a dash without one", () => {
    expect(sensorLabelText(51.1234567, 7.5, 12.34)).toBe("51.123457\n7.500000\n12.3");
    expect(sensorLabelText(1, 2, null)).toBe("1.000000\n2.000000\n—");
  });

  it("plume labels add the spread only when all three numbers are present", () => {
    expect(plumeLabelText({ flowRate: 3.14159 })).toBe("3.14 kg/hr");
    expect(
      plumeLabelText({ flowRate: 3, flowRateSpreadPct: 12.6, flowRateMin: 1, flowRateMax: 5.555 }),
    ).toBe("3.00 kg/hr\nspread 13% (1.00–5.55)");
    expect(plumeLabelText({ flowRate: 3, flowRateSpreadPct: 12, flowRateMin: null, flowRateMax: 5 })).toBe(
      "3.00 kg/hr",
    );
    expect(plumeLabelText({ flowRate: null })).toBeNull();
  });

  it("named colours wrap at 9 and fall back to the default", () => {
    expect(namedColor(0, 1)).toBe("#111111");
    expect(namedColor(10, 0)).toBe("#1d4ed8");
    expect(namedColor(null, 4)).toBe("#ea580c");
    expect(namedColor(-1, 0)).toBe("#ca8a04");
  });
});

describe("flux planes", () => {
  const chord = (plumeIdx: number, value: number | null) => ({ properties: { plumeIdx, value, withSignal: true } });

  it("normalises within each plume", () => {
    const out = normaliseFlux([chord(0, 2), chord(0, 4), chord(0, 3), chord(1, 100), chord(1, 50)]);
    expect(out.map((f) => f.properties.norm)).toEqual([0, 1, 0.5, 1, 0]);
    expect(out[0].properties.withSignal).toBe(true);
  });

  it.each([
    ["all equal and positive", [5, 5], [1, 1]],
    ["all equal zero", [0, 0], [0, 0]],
    ["all equal negative", [-2, -2], [0, 0]],
    ["a chord without value", [null, 1, 3], [0, 0, 1]],
  ])("%s", (_, values, norms) => {
    expect(normaliseFlux(values.map((v) => chord(7, v))).map((f) => f.properties.norm)).toEqual(norms);
  });
});

describe("wind rose", () => {
  const rose = {
    sectors: 4,
    speed_bin_edges: [2, 4.5],
    counts: [
      [2, 2, 0],
      [1, 0, 0],
      [0, 0, 0],
      [0, 1, 1],
    ],
    total: 12,
  };

  it("stacks the bins outward, scaled by the largest sector", () => {
    const w = roseWedges(rose);
    expect(w.map((x) => [x.sector, x.bin, x.inner, x.outer, x.fromDeg, x.toDeg])).toEqual([
      [0, 0, 0, ROSE_RADIUS / 2, -45, 45],
      [0, 1, ROSE_RADIUS / 2, ROSE_RADIUS, -45, 45],
      [1, 0, 0, ROSE_RADIUS / 4, 45, 135],
      [3, 1, 0, ROSE_RADIUS / 4, 225, 315],
      [3, 2, ROSE_RADIUS / 4, ROSE_RADIUS / 2, 225, 315],
    ]);
    expect(w.map((x) => x.color)).toEqual(["#deebf7", "#9ecae1", "#deebf7", "#9ecae1", "#4292c6"]);
  });

  it("gives bins beyond the fifth the last colour and draws nothing for an empty rose", () => {
    const many = { sectors: 1, speed_bin_edges: [1, 2, 3, 4, 5, 6], counts: [[1, 1, 1, 1, 1, 1, 1]] };
    expect(roseWedges(many).map((w) => w.color).slice(4)).toEqual(["#08306b", "#08306b", "#08306b"]);
    expect(roseWedges({ sectors: 8, speed_bin_edges: [], counts: [[0], [0]] })).toEqual([]);
  });

  it.each([
    [[2, 4.5], ["0–2", "2–4.5", "4.5+"]],
    [[], ["0+"]],
    [[1.25, 3], ["0–1.3", "1.3–3", "3+"]],
  ])("legend for edges %j", (edges, keys) => {
    expect(roseLegend(edges)).toEqual(keys);
  });

  it("is read only from a text holding counts and edges", () => {
    expect(parseRose(JSON.stringify(rose))?.total).toBe(12);
    expect(parseRose(JSON.stringify({ sectors: 4, counts: [] }))).toBeNull();
    expect(parseRose("{not json")).toBeNull();
    expect(parseRose(null)).toBeNull();
    expect(parseRose({ counts: [], speed_bin_edges: [] })).toBeNull();
  });
});

describe("tile addresses and fitting", () => {
  it.each([
    ["qv://tile", 3, "value", 0, "qv://tile/3/value/{z}/{x}/{y}.mvt?k=r0"],
    ["qv://tile", 3, "alt_ttf", 12, "qv://tile/3/alt_ttf/{z}/{x}/{y}.mvt?k=r12"],
    ["http://127.0.0.1:9/tile", 41, "altitude", null, "http://127.0.0.1:9/tile/41/altitude/{z}/{x}/{y}.mvt"],
  ] as const)("%s layer %s %s rev %s", (base, id, attr, rev, url) => {
    expect(tileUrl(base, id, attr, rev)).toBe(url);
  });

  it("changes the address with the revision and the attribute only", () => {
    const a = tileUrl("qv://tile", 1, "value", 1);
    expect(tileUrl("qv://tile", 1, "value", 1)).toBe(a);
    expect(tileUrl("qv://tile", 1, "value", 2)).not.toBe(a);
    expect(tileUrl("qv://tile", 1, "altitude", 1)).not.toBe(a);
  });

  it("centres a single-point box at zoom 16 and fits any other", () => {
    expect(fitPlan({ minLat: 50, maxLat: 50, minLon: 8, maxLon: 8 })).toEqual({
      kind: "center",
      center: [8, 50],
      zoom: 16,
    });
    expect(fitPlan({ minLat: 50, maxLat: 51, minLon: 8, maxLon: 9 })).toEqual({
      kind: "bounds",
      bounds: [
        [8, 50],
        [9, 51],
      ],
      padding: 40,
      maxZoom: 18,
    });
    // One point as the spatial index gives it back: each side rounded
    // outward to a 32-bit float.
    const f32 = new Float32Array(1);
    const bits = new Int32Array(f32.buffer);
    const step = (v: number, by: number) => {
      f32[0] = v;
      bits[0] += by; // positive values here: one step of the bit pattern is one float step
      return f32[0];
    };
    const down = (v: number) => (Math.fround(v) > v ? step(v, -1) : Math.fround(v));
    const up = (v: number) => (Math.fround(v) < v ? step(v, 1) : Math.fround(v));
    const [lat, lon] = [50.1234567, 8.7654321];
    const widened = fitPlan({ minLat: down(lat), maxLat: up(lat), minLon: down(lon), maxLon: up(lon) });
    expect(widened?.kind).toBe("center");
    expect(widened).toMatchObject({ zoom: 16 });
    if (widened?.kind === "center") {
      expect(widened.center[0]).toBeCloseTo(lon, 5);
      expect(widened.center[1]).toBeCloseTo(lat, 5);
    }
    // Two readings a metre apart are two points.
    expect(fitPlan({ minLat: 50, maxLat: 50.00001, minLon: 8, maxLon: 8 })?.kind).toBe("bounds");
    expect(fitPlan(null)).toBeNull();
    expect(fitPlan({ minLat: NaN, maxLat: 1, minLon: 0, maxLon: 1 })).toBeNull();
  });

  it("filters by the file selection, cells kept while any file is selected", () => {
    expect(fileFilterExpr(undefined)).toBeNull();
    expect(fileFilterExpr([])).toEqual(["==", ["literal", 1], 0]);
    expect(fileFilterExpr([2, 3])).toEqual([
      "any",
      ["!", ["has", "file_idx"]],
      ["in", ["to-number", ["get", "file_idx"]], ["literal", [2, 3]]],
    ]);
  });

  it("gives filters the renderer accepts, which keep the selected files' points", () => {
    const point = (props: Record<string, unknown>) => ({ type: 1 as const, properties: props });
    const none = featureFilter(fileFilterExpr([]));
    expect(none.filter({ zoom: 14 }, point({ file_idx: 1 }))).toBe(false);
    expect(none.filter({ zoom: 14 }, point({}))).toBe(false);
    const some = featureFilter(fileFilterExpr([2, 3]));
    expect(some.filter({ zoom: 14 }, point({ file_idx: 2 }))).toBe(true);
    expect(some.filter({ zoom: 14 }, point({ file_idx: 1 }))).toBe(false);
    expect(some.filter({ zoom: 14 }, point({}))).toBe(true);
  });
});

describe("3D dots", () => {
  it("places tile-local points and lifts them above the baseline", () => {
    expect(tileLocalToLngLat(0.5, 0.5, 0, 0, 0)).toEqual([0, 0]);
    const [lon, lat] = tileLocalToLngLat(0, 0, 1, 1, 0);
    expect(lon).toBe(0);
    expect(lat).toBeCloseTo(85.0511, 3);
    const dots = tileDots(
      [
        { geometry: { type: "Point", coordinates: [0.5, 0.5] }, properties: { alt: 130, value: 1 } },
        { geometry: { type: "Point", coordinates: [0.5, 0.5] }, properties: { value: 2 } },
        { geometry: { type: "LineString", coordinates: [0, 0] }, properties: {} },
      ],
      { x: 0, y: 0, z: 0 },
      100,
    );
    expect(dots.map((d) => d.position[2])).toEqual([30, 0]);
  });
});

function ranged(min: number, max: number): LayerView {
  return { ...NEW_VIEW, range: { sig: "s", range: { min, max } } };
}

function mapInputs(layers: LayerDto[], views: Record<number, LayerView> = {}): MapInputs {
  return {
    layers,
    views,
    palette: "rainbow",
    attr: "value",
    is3D: false,
    hoveredFile: null,
    fluxPlanesVisible: {},
    tileBase: "qv://tile",
  };
}

describe("stacking", () => {
  it("puts points by highest reading, then boundaries, plumes and wind on top", () => {
    const layers = [
      layer({ id: 1, kind: "wind" }),
      layer({ id: 2, kind: "sensor" }),
      layer({ id: 3, kind: "leaks" }),
      layer({ id: 4, kind: "sensor" }),
      layer({ id: 5, kind: "sensor" }),
      layer({ id: 6, kind: "plumes" }),
      layer({ id: 7, kind: "boundaries" }),
      layer({ id: 8, kind: "sensor", visible: false }),
    ];
    const order = stackOrder(mapInputs(layers, { 2: ranged(0, 50), 4: ranged(0, 10) }));
    expect(order).toEqual([
      "layer-5-sensor", "layer-5-sensor-label",
      "layer-4-sensor", "layer-4-sensor-label",
      "layer-2-sensor", "layer-2-sensor-label",
      "layer-3-sensor", "layer-3-sensor-label",
      "layer-7-bound-fill", "layer-7-bound-line", "layer-7-bound-label",
      "layer-6-plume-fill", "layer-6-flux-planes", "layer-6-plume-line", "layer-6-plume-label",
      "layer-1-wind", "layer-1-wind-label",
    ]);
  });
});

function feature(layerId: string, properties: Record<string, unknown>, coords = [0, 0]): MapGeoJSONFeature {
  return {
    type: "Feature",
    layer: { id: layerId },
    properties,
    geometry: { type: "Point", coordinates: coords },
  } as unknown as MapGeoJSONFeature;
}

describe("hover hints", () => {
  const layers = [
    layer({ id: 1, kind: "sensor", name: "Flight A" }),
    layer({ id: 2, kind: "boundaries", name: "Sites" }),
    layer({ id: 3, kind: "plumes", name: "Plumes <b>x</b>" }),
  ];

  it.each([
    ["a cell of 5", { value: 12.345, count: 5 }, ["12.3", "max of 5"]],
    ["a single point", { value: 12.345, count: 1 }, ["12.3"]],
    ["a raw point", { value: 3 }, ["3.0"]],
  ])("point section for %s", (_, props, lines) => {
    const s = hintSections([feature("layer-1-sensor", props)], null, layers);
    expect(s).toEqual([{ kind: "point", header: "Flight A", lines }]);
  });

  it("names the point drawn on top: the highest value of the topmost point layer", () => {
    const two = [...layers, layer({ id: 4, kind: "sensor", name: "Flight B" })];
    const s = hintSections(
      [
        feature("layer-4-sensor", { value: 7 }),
        feature("layer-4-sensor", { value: 9.04 }),
        feature("layer-4-sensor", { value: null }),
        feature("layer-1-sensor", { value: 50 }),
      ],
      null,
      two,
    );
    expect(s).toEqual([{ kind: "point", header: "Flight B", lines: ["9.0"] }]);
  });

  it("skips a point without a numeric value and a blank boundary name", () => {
    const s = hintSections(
      [feature("layer-1-sensor", { value: null }), feature("layer-2-bound-fill", { name: "  " })],
      null,
      layers,
    );
    expect(s).toEqual([]);
  });

  it("names the wind, with the rose's window count when there is one", () => {
    const plain = hintSections([], feature("layer-9-wind", { speed_ms: 3.26, direction_deg: 350, rose: null }), layers);
    expect(plain).toEqual([{ kind: "wind", header: "Wind", lines: ["3.3 m/s", "350° (N)"] }]);
    const rose = JSON.stringify({ sectors: 2, speed_bin_edges: [3], counts: [[1, 2], [3, 0]], total: 12 });
    const withRose = hintSections([], feature("layer-9-wind", { speed_ms: 3, direction_deg: 90, rose }), layers);
    expect(withRose[0].lines).toEqual(["3.0 m/s", "90° (E)", "rose · 12 windows"]);
    expect(withRose[0].rose?.total).toBe(12);
  });

  it("gives all four sections in order, plume text joined by a dot", () => {
    const s = hintSections(
      [
        feature("layer-3-plume-fill", { flowRate: 2, flowRateMean: 2.5, flowRateSpreadPct: 40, flowRateMin: 1, flowRateMax: 3 }),
        feature("layer-2-bound-line", { name: "North pad" }),
        feature("layer-1-sensor", { value: 1 }),
      ],
      feature("layer-9-wind", { speed_ms: 1, direction_deg: 0 }),
      layers,
    );
    expect(s.map((x) => x.kind)).toEqual(["point", "wind", "boundary", "plume"]);
    expect(s[3].lines).toEqual(["2.00 kg/hr", "mean 2.50 · spread 40% (1.00–3.00)"]);
  });

  it("shows names holding HTML as text", () => {
    const s = hintSections([feature("layer-2-bound-fill", { name: "<img src=x onerror=alert(1)>" })], null, [
      ...layers,
      layer({ id: 2, kind: "boundaries", name: "<i>Sites</i>" }),
    ]);
    const el = renderHint(s);
    expect(el.querySelector("img")).toBeNull();
    expect(el.querySelector("i")).toBeNull();
    expect(el.textContent).toContain("<img src=x onerror=alert(1)>");
  });

  it("draws the rose with its legend", () => {
    // jsdom has no 2D canvas; the drawing itself is looked at in the browser.
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const rose = JSON.stringify({ sectors: 4, speed_bin_edges: [2, 4], counts: [[1], [2], [0], [1]], total: 4 });
    const el = renderHint(hintSections([], feature("layer-9-wind", { speed_ms: 1, direction_deg: 0, rose }), layers));
    expect(el.querySelector("canvas.wind-rose")).not.toBeNull();
    expect([...el.querySelectorAll(".rose-key")].map((k) => k.textContent)).toEqual(["0–2", "2–4", "4+"]);
    expect(el.querySelector(".rose-unit")?.textContent).toBe("m/s");
    expect(el.lastElementChild?.lastElementChild?.textContent).toBe("rose · 4 windows");
  });
});

describe("the window's map frames", () => {
  it("names an answer by the same FNV-1a hash as the backend", () => {
    expect(fnv1a32(new Uint8Array())).toBe("811c9dc5");
    expect(fnv1a32(new TextEncoder().encode("a"))).toBe("e40c292c");
  });

  it("draws one more frame once the renderer is quiet after a frame, and only one", () => {
    vi.useFakeTimers();
    const handlers: Record<string, Array<() => void>> = {};
    const map = {
      repaints: 0,
      _frameRequest: null as object | null,
      on(ev: string, h: () => void) {
        (handlers[ev] ??= []).push(h);
      },
      off(ev: string, h: () => void) {
        handlers[ev] = (handlers[ev] ?? []).filter((x) => x !== h);
      },
      triggerRepaint() {
        this.repaints++;
      },
    };
    const render = () => (handlers.render ?? []).forEach((h) => h());
    const stop = presentSettledFrames(map as never);
    // Frames in quick succession (a gesture): nothing extra meanwhile.
    for (let i = 0; i < 5; i++) {
      render();
      vi.advanceTimersByTime(QUIET_MS / 2);
    }
    expect(map.repaints).toBe(0);
    // Quiet after the last one: one extra frame.
    vi.advanceTimersByTime(QUIET_MS);
    expect(map.repaints).toBe(1);
    // The extra frame draws and nothing follows it.
    render();
    vi.advanceTimersByTime(QUIET_MS * 3);
    expect(map.repaints).toBe(1);
    // A tile comes in later: its frame gets its own extra frame.
    render();
    vi.advanceTimersByTime(QUIET_MS);
    expect(map.repaints).toBe(2);
    render();
    // A frame already on the way when the renderer falls quiet is not
    // taken for the extra one: the frame after it gets its own.
    map._frameRequest = {};
    render();
    vi.advanceTimersByTime(QUIET_MS);
    expect(map.repaints).toBe(2);
    map._frameRequest = null;
    render();
    vi.advanceTimersByTime(QUIET_MS);
    expect(map.repaints).toBe(3);
    stop();
    render();
    vi.advanceTimersByTime(QUIET_MS * 3);
    expect(map.repaints).toBe(3);
    expect(handlers.render).toEqual([]);
    vi.useRealTimers();
  });

  it("skips the extra frame while a frame is held", () => {
    vi.useFakeTimers();
    const handlers: Record<string, Array<() => void>> = {};
    const map = {
      repaints: 0,
      _frameRequest: null,
      on: (ev: string, h: () => void) => (handlers[ev] ??= []).push(h),
      off: () => {},
      triggerRepaint() {
        this.repaints++;
      },
    };
    let held = true;
    presentSettledFrames(map as never, () => held);
    handlers.render.forEach((h) => h());
    vi.advanceTimersByTime(QUIET_MS * 3);
    expect(map.repaints).toBe(0);
    // The held frame, once drawn, gets its extra one.
    held = false;
    handlers.render.forEach((h) => h());
    vi.advanceTimersByTime(QUIET_MS);
    expect(map.repaints).toBe(1);
    vi.useRealTimers();
  });
});

// A renderer as far as the hold sees it: it asks for a frame and then
// tells its listeners that a tile came in, as the renderer does.
class HoldMap {
  draws = 0;
  loaded = false;
  handlers: Record<string, Array<(e: unknown) => void>> = {};
  triggerRepaint(): void {
    this.draws++;
  }
  areTilesLoaded(): boolean {
    return this.loaded;
  }
  on(ev: string, h: (e: unknown) => void): void {
    (this.handlers[ev] ??= []).push(h);
  }
  off(ev: string, h: (e: unknown) => void): void {
    this.handlers[ev] = (this.handlers[ev] ?? []).filter((x) => x !== h);
  }
  fire(ev: string, e: unknown = {}): void {
    for (const h of this.handlers[ev] ?? []) h(e);
  }
  tileArrives(): void {
    this.triggerRepaint();
    this.fire("sourcedata", { tile: {} });
  }
  // A frame drawn: the renderer's frame request runs.
  frame(): void {
    this.fire("render");
  }
}

describe("frames while tiles stream in", () => {
  let stop = () => {};
  const setup = () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    const map = new HoldMap();
    const hold = holdTileFrames(map as never);
    stop = () => hold.stop();
    map.frame();
    // A tile arrives and the hold has looked at it.
    const arrive = async () => {
      map.tileArrives();
      await Promise.resolve();
    };
    return { map, hold, arrive };
  };
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it("holds the frames that tiles ask for until the last tile of the view", async () => {
    const { map, hold, arrive } = setup();
    for (let i = 0; i < 3; i++) {
      await arrive();
      vi.advanceTimersByTime(HOLD_MS / 10);
    }
    expect(map.draws).toBe(0);
    expect(hold.holding()).toBe(true);
    map.loaded = true;
    await arrive();
    expect(map.draws).toBe(1);
    expect(hold.holding()).toBe(false);
    // The hold's timer does not draw it again.
    vi.advanceTimersByTime(HOLD_MS * 2);
    expect(map.draws).toBe(1);
  });

  it("draws at most HOLD_MS after the last frame while tiles keep coming", async () => {
    const { map, arrive } = setup();
    await arrive();
    vi.advanceTimersByTime(HOLD_MS - 1);
    expect(map.draws).toBe(0);
    vi.advanceTimersByTime(1);
    expect(map.draws).toBe(1);
    map.frame();
    // A tile long after the last frame is drawn at once.
    vi.advanceTimersByTime(HOLD_MS * 2);
    await arrive();
    expect(map.draws).toBe(2);
  });

  it("draws a frame asked for anything else at once, with the tiles held so far", async () => {
    const { map, hold, arrive } = setup();
    await arrive();
    expect(map.draws).toBe(0);
    // A move (or a style change) asks without a tile.
    map.triggerRepaint();
    await Promise.resolve();
    expect(map.draws).toBe(1);
    expect(hold.holding()).toBe(false);
    vi.advanceTimersByTime(HOLD_MS * 2);
    expect(map.draws).toBe(1);
    // Stopped, the renderer's own method is back and the listeners gone.
    hold.stop();
    expect(Object.prototype.hasOwnProperty.call(map, "triggerRepaint")).toBe(false);
    expect(map.handlers.sourcedata).toEqual([]);
    expect(map.handlers.render).toEqual([]);
  });
});

describe("a point layer waits for the colour window", () => {
  const ranged = (range?: { min: number; max: number } | null): LayerView => ({
    ...NEW_VIEW,
    range: { sig: "s", ...(range === undefined ? {} : { range }) },
  });
  it.each([
    ["no point layer", [layer({ id: 1, kind: "wind" })], {}, false],
    ["a range being read", [layer({ id: 1, kind: "sensor" })], { 1: ranged() }, true],
    ["a range read", [layer({ id: 1, kind: "sensor" })], { 1: ranged({ min: 0, max: 1 }) }, false],
    ["a layer without values", [layer({ id: 1, kind: "sensor" })], { 1: ranged(null) }, false],
    ["a hidden layer's range", [layer({ id: 1, kind: "sensor", visible: false })], { 1: ranged() }, false],
    ["a layer not asked yet", [layer({ id: 1, kind: "leaks" })], {}, false],
  ] as const)("%s", (_, layers, views, want) => {
    const inputs = { layers: [...layers], views: { ...views } } as unknown as MapInputs;
    expect(rangesPending(inputs)).toBe(want);
  });
});

// A renderer as far as the gesture preview sees it: a painter, a camera
// in web mercator pixels at 512 px a world at zoom 0, and its events.
class CameraMap {
  zoom = 18;
  center = { lng: 8.25, lat: 47.5 };
  pitch = 0;
  drawn: number[] = [];
  repaints = 0;
  handlers: Record<string, Array<() => void>> = {};
  canvas = { clientWidth: 800, clientHeight: 600, style: {} as Record<string, string> };
  painter = { render: () => this.drawn.push(this.zoom) };
  getZoom = () => this.zoom;
  getCenter = () => ({ ...this.center });
  getPitch = () => this.pitch;
  getBearing = () => 0;
  getCanvas = () => this.canvas;
  triggerRepaint = () => this.repaints++;
  on(ev: string, h: () => void) {
    (this.handlers[ev] ??= []).push(h);
  }
  off(ev: string, h: () => void) {
    this.handlers[ev] = (this.handlers[ev] ?? []).filter((x) => x !== h);
  }
  fire(ev: string) {
    for (const h of this.handlers[ev] ?? []) h();
  }
  private world(p: { lng: number; lat: number }, z: number) {
    const s = 512 * 2 ** z;
    const y = Math.log(Math.tan(Math.PI / 4 + (p.lat * Math.PI) / 360));
    return { x: ((p.lng + 180) / 360) * s, y: (0.5 - y / (2 * Math.PI)) * s };
  }
  project(p: { lng: number; lat: number }) {
    const a = this.world(p, this.zoom);
    const c = this.world(this.center, this.zoom);
    return { x: a.x - c.x + 400, y: a.y - c.y + 300 };
  }
  // One frame of the renderer: the painter, then its render event.
  frame() {
    this.painter.render();
    this.fire("render");
  }
}

describe("gestures move the picture drawn", () => {
  it.each([
    ["the same camera", 0, 0, 0, ""],
    ["200 px to the right", 200, 0, 0, "translate(200px, 0px) scale(1)"],
    ["one zoom level in", 0, 0, 1, "translate(-400px, -300px) scale(2)"],
  ])("%s", (_, dx, dy, dz, want) => {
    const map = new CameraMap();
    const shown = { center: map.getCenter(), zoom: map.zoom };
    map.zoom += dz;
    // Moving the camera by (-dx, -dy) pixels moves the picture by (dx, dy).
    const s = 512 * 2 ** map.zoom;
    map.center.lng -= (dx / s) * 360;
    expect(dy).toBe(0);
    const t = previewTransform(map as never, shown as never, 800, 600);
    if (want === "") expect(t).toBe("");
    else expect(t.replace(/(\d+\.\d{3})\d*/g, "$1").replace(/-0px/g, "0px")).toBe(want);
  });

  it("draws no frame while dragged or gliding, and one when the glide ends", () => {
    const map = new CameraMap();
    const preview = previewGestures(map as never, 0);
    map.frame();
    expect(map.drawn).toHaveLength(1);
    map.fire("dragstart");
    map.center.lng += 0.0001;
    map.frame();
    expect(map.drawn).toHaveLength(1);
    expect(preview.previewing()).toBe(true);
    expect(map.canvas.style.transform).toMatch(/^translate\(-?\d/);
    map.fire("moveend");
    expect(map.repaints).toBe(1);
    map.frame();
    expect(map.drawn).toHaveLength(2);
    // The new frame is drawn where it belongs.
    expect(map.canvas.style.transform).toBe("");
    preview.stop();
    expect(Object.prototype.hasOwnProperty.call(map.painter, "render")).toBe(true);
    expect(map.handlers.render).toEqual([]);
  });

  it("keeps the old frame placed until the new one is on screen, when the screen is a frame late", () => {
    const map = new CameraMap();
    previewGestures(map as never, 1);
    map.frame();
    map.frame();
    map.fire("dragstart");
    map.center.lng += 0.0001;
    map.frame();
    const moved = map.canvas.style.transform;
    expect(moved).not.toBe("");
    map.fire("moveend");
    map.frame();
    // The screen still shows the frame before this one: still moved.
    expect(map.canvas.style.transform).toBe(moved);
    map.frame();
    expect(map.canvas.style.transform).toBe("");
  });

  it("skips frames through a run of wheel notches, then draws once", () => {
    vi.useFakeTimers();
    const map = new CameraMap();
    const preview = previewGestures(map as never, 0);
    map.frame();
    for (let i = 0; i < 3; i++) {
      preview.wheel();
      map.zoom += 0.5;
      map.frame();
      vi.advanceTimersByTime(WHEEL_SETTLE_MS / 3);
    }
    expect(map.drawn).toHaveLength(1);
    expect(map.canvas.style.transform).toMatch(/scale\(2\.8/);
    expect(map.repaints).toBe(0);
    vi.advanceTimersByTime(WHEEL_SETTLE_MS);
    expect(map.repaints).toBe(1);
    map.frame();
    expect(map.drawn).toEqual([18, 19.5]);
    expect(map.canvas.style.transform).toBe("");
    vi.useRealTimers();
  });

  it("draws every frame in 3D, where a move is not a shift", () => {
    const map = new CameraMap();
    previewGestures(map as never, 0);
    map.frame();
    map.pitch = 55;
    map.fire("dragstart");
    map.frame();
    expect(map.drawn).toHaveLength(2);
    expect(map.canvas.style.transform).toBe("");
  });
});

describe("moves only a stack out of order", () => {
  const mapOf = (ids: string[]) => {
    const layers = ids.map((id) => ({ id }));
    return {
      moves: [] as string[],
      getStyle: () => ({ layers }),
      moveLayer(id: string) {
        this.moves.push(id);
        const i = layers.findIndex((l) => l.id === id);
        layers.push(...layers.splice(i, 1));
      },
    };
  };

  it("knows when layers are already on top, in order", () => {
    const cases: Array<[string[], string[], boolean]> = [
      [["bg", "a", "b"], ["a", "b"], true],
      [["bg", "b", "a"], ["a", "b"], false],
      [["a", "b", "bg"], ["a", "b"], false],
      [["bg", "a", "b", "td-x"], ["a", "b"], true],
      [["bg"], [], true],
      [["a"], ["a", "b"], false],
    ];
    for (const [all, ids, want] of cases) {
      expect(onTop(mapOf(all) as never, ids, (id) => id.startsWith("td-")), `${all} ${ids}`).toBe(want);
    }
  });

  it("moves the drawing tool's layers only when they are not on top", () => {
    const map = mapOf(["bg", "td-a", "layer-1-sensor", "td-b"]);
    setMap(map as never);
    restack();
    expect(map.getStyle().layers.map((l) => l.id)).toEqual(["bg", "layer-1-sensor", "td-a", "td-b"]);
    map.moves = [];
    restack();
    expect(map.moves).toEqual([]);
    setMap(null);
  });
});
