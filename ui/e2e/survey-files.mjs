// Survey files for the browser tests, written on the fly: a drone sensor log
// in the Falcon Plus layout flown as a lawnmower over a methane hot spot, a
// tripod anemometer log, a log no built-in template knows, and a KML of
// site outlines.
import { writeFileSync } from "node:fs";

export const ORIGIN = { lat: 45.1, lon: 7.1 };
const M_PER_DEG_LAT = 111320;
const M_PER_DEG_LON = 111320 * Math.cos((ORIGIN.lat * Math.PI) / 180);

// Metres east and north of the origin as [lat, lon].
export function at(eastM, northM) {
  return [ORIGIN.lat + northM / M_PER_DEG_LAT, ORIGIN.lon + eastM / M_PER_DEG_LON];
}

const pad = (n, w = 2) => String(n).padStart(w, "0");

// 2024-05-06 10:00:00 UTC plus `s` seconds, split the way each log writes it.
function clock(s) {
  const t = new Date(Date.UTC(2024, 4, 6, 10, 0, 0) + s * 1000);
  const date = `${t.getUTCFullYear()}/${pad(t.getUTCMonth() + 1)}/${pad(t.getUTCDate())}`;
  const time = `${pad(t.getUTCHours())}:${pad(t.getUTCMinutes())}:${pad(t.getUTCSeconds())}`;
  return { date, time, dash: date.replaceAll("/", "-") };
}

// Methane column over a background of 50 ppm·m, peaking at 2050 over the
// spot 50 m east and 50 m north of the origin.
function methane(eastM, northM) {
  const d2 = (eastM - 50) ** 2 + (northM - 50) ** 2;
  return 50 + 2000 * Math.exp(-d2 / (2 * 8 ** 2));
}

const FALCON_HEADER =
  "Pitch,Roll,Heading,Latitude,Longitude,Date,Time,Altitude,ALT:Altitude,Velocity,GAS:Methane";

// A lawnmower of `lines` east-west passes 10 m apart, one row per 2 m at
// one row per second; `repeat` flies it that many times.
export function writeSensorLog(path, { lines = 11, repeat = 1 } = {}) {
  const out = [FALCON_HEADER];
  let s = 0;
  for (let r = 0; r < repeat; r++) {
    for (let line = 0; line < lines; line++) {
      const north = line * 10;
      const eastward = line % 2 === 0;
      for (let i = 0; i <= 50; i++) {
        const east = eastward ? i * 2 : 100 - i * 2;
        const [lat, lon] = at(east, north);
        const { date, time } = clock(s++);
        const heading = eastward ? 90 : 270;
        const value = methane(east, north).toFixed(1);
        out.push(`2.0,1.0,${heading},${lat.toFixed(8)},${lon.toFixed(8)},${date},${time}.000,30,30,2,${value}`);
      }
    }
  }
  writeFileSync(path, out.join("\n") + "\n");
  return out.length - 1;
}

// Circles of 150 m radius at 8 m/s over ground in a steady wind, each row
// tilted into the air-relative velocity as a multirotor flies, so that the
// wind can be recovered from the attitude alone.
export function writeCirclingLog(path, { windFromDeg = 230, windSpeedMs = 5, durationS = 600 } = {}) {
  const rad = Math.PI / 180;
  const radius = 150;
  const speed = 8;
  const w = speed / radius;
  const windE = -windSpeedMs * Math.sin(windFromDeg * rad);
  const windN = -windSpeedMs * Math.cos(windFromDeg * rad);
  const out = [FALCON_HEADER];
  for (let t = 0; t < durationS; t++) {
    const ve = speed * Math.cos(w * t);
    const vn = -speed * Math.sin(w * t);
    const heading = Math.atan2(ve, vn);
    const ae = ve - windE;
    const an = vn - windN;
    const air = Math.hypot(ae, an);
    const tilt = Math.sin(1.5 * air * rad);
    const fwd = (ae * Math.sin(heading) + an * Math.cos(heading)) / air;
    const right = (ae * Math.cos(heading) - an * Math.sin(heading)) / air;
    const pitch = -Math.asin(tilt * fwd) / rad;
    const roll = Math.asin(tilt * right) / rad;
    const [lat, lon] = at(radius * Math.sin(w * t), radius * Math.cos(w * t));
    const { date, time } = clock(t);
    out.push(
      `${pitch.toFixed(4)},${roll.toFixed(4)},${(heading / rad).toFixed(4)},${lat.toFixed(8)},${lon.toFixed(8)},${date},${time}.000,40,40,${speed},50.0`,
    );
  }
  writeFileSync(path, out.join("\n") + "\n");
  return durationS;
}

// One reading a minute from a tripod west of the survey, wind from the
// west at 3 m/s, over the sensor log's flight.
export function writeAnemometerLog(path, minutes = 10) {
  const out = [
    "tripod_id,latitude,longitude,height,UTC_timestamp,temperature,wind_speed,wind_direction",
    "char,Deg,Deg,m,yyyy-MM-dd HH:mm:ss,C,m/s,Deg",
  ];
  const [lat, lon] = at(-200, 50);
  for (let m = 0; m < minutes; m++) {
    const { dash, time } = clock(m * 60);
    out.push(`T1,${lat.toFixed(7)},${lon.toFixed(7)},2,${dash} ${time},18,${(3 + (m % 3) * 0.1).toFixed(1)},270`);
  }
  writeFileSync(path, out.join("\n") + "\n");
  return minutes;
}

// A log that no built-in template fits.
export function writeOddLog(path, rows = 5) {
  const out = ["Lat,Lon,Date,Time,CH4"];
  for (let i = 0; i < rows; i++) {
    const [lat, lon] = at(i * 3, 0);
    const { dash, time } = clock(i);
    out.push(`${lat.toFixed(8)},${lon.toFixed(8)},${dash},${time},${100 + i}`);
  }
  writeFileSync(path, out.join("\n") + "\n");
  return rows;
}

// Two site outlines and a point, which the import passes over.
export function writeSiteKml(path) {
  const ring = (e0, n0, e1, n1) =>
    [at(e0, n0), at(e1, n0), at(e1, n1), at(e0, n1), at(e0, n0)]
      .map(([lat, lon]) => `${lon},${lat},0`)
      .join(" ");
  writeFileSync(
    path,
    `<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Placemark><name>Pad A</name><Polygon><outerBoundaryIs><LinearRing><coordinates>${ring(0, 0, 100, 100)}</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>
<Placemark><name>Pad B</name><Polygon><outerBoundaryIs><LinearRing><coordinates>${ring(120, 0, 160, 40)}</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>
<Placemark><name>Gate</name><Point><coordinates>${ORIGIN.lon},${ORIGIN.lat},0</coordinates></Point></Placemark>
</Document></kml>
`,
  );
}
